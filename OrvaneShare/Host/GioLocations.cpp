/*
 * Asks GIO what a location stands for and answers in terms of local files. gioLocation() tries the
 * path GIO has for the URI, then the target found by targetOf(), then the base name, and returns
 * at the first that gives an answer. Strings and objects that GIO hands over are held with the two
 * deleters below, so the early returns release them too.
 */
#include "GioLocations.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <gio/gio.h>

#include <memory>

namespace orvane::host {
namespace {

struct GFree {
  void operator()(gchar* text) const noexcept { g_free(text); }
};
struct GUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// The local file a location stands for (GIO's target URI, as the Trash and
// many mounts give), with the location's content type and display name.
std::optional<Attachment> targetOf(GFile* file) {
  GFileInfo* queried = g_file_query_info(
      file, G_FILE_ATTRIBUTE_STANDARD_TARGET_URI "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE
            "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  // No GError is requested, because a failed query only means that there is no target;
  // gioLocation() then falls back to the base name.
  if (queried == nullptr) return std::nullopt;
  const std::unique_ptr<GFileInfo, GUnref> info(queried);
  // The attribute strings belong to `info`, so they are copied before it goes out of scope.
  const char* target = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_TARGET_URI);
  const std::optional<Url> url = target ? Url::parse(target) : std::nullopt;
  if (!url || !url->isFileUrl()) return std::nullopt;
  std::string path = url->path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  const char* type = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE);
  const char* display = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME);
  std::string name = display ? text::repairedUtf8(display) : std::string();
  // A display name is free text, so an empty one or one with a slash gives way to the last part of
  // the target's path.
  if (name.empty() || name.find('/') != std::string::npos) name = url->lastPathComponent();
  return Attachment{Attachment::Kind::target, std::move(path), std::move(name), type ? type : ""};
}

}  // namespace

bool gioServesScheme(const std::string& scheme) {
  const gchar* const* served = g_vfs_get_supported_uri_schemes(g_vfs_get_default());
  // The list ends with a null pointer and belongs to GIO, so it is not freed.
  for (; served != nullptr && *served != nullptr; ++served) {
    if (scheme == *served) return true;
  }
  return false;
}

Location gioLocation(const std::string& uri) {
  const std::unique_ptr<GFile, GUnref> file(g_file_new_for_uri(uri.c_str()));
  Location location;
  if (const std::unique_ptr<gchar, GFree> path(g_file_get_path(file.get())); path) {
    location.localPath = path.get();
    return location;
  }
  location.target = targetOf(file.get());
  if (location.target) return location;
  const std::unique_ptr<gchar, GFree> base(g_file_get_basename(file.get()));
  location.baseName = base ? base.get() : "";
  return location;
}

}  // namespace orvane::host
