#include "MimeTypeSystem.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::host {
namespace {

constexpr std::string_view unknownType = "application/octet-stream";

// Playlists and media links: typed under audio/ or video/ (or beside them) in
// the database, yet they hold references to media, not media.
constexpr std::array playlistTypes{
    "audio/x-mpegurl",       "application/vnd.apple.mpegurl", "audio/x-scpls",
    "audio/x-ms-asx",        "audio/x-iriver-pla",            "video/vnd.mpegurl",
    "application/xspf+xml",  "application/vnd.ms-wpl",        "application/ram",
    "application/x-quicktime-media-link",
};

// Enough for every magic rule of the database that media types use.
constexpr std::size_t sniffLength = 16 * 1024;

struct GFree {
  void operator()(gchar* text) const noexcept { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFree>;

// A MIME type has a media type and a subtype; identifiers with a NUL never
// reach GIO.
bool isMimeType(std::string_view identifier) noexcept {
  return identifier.find('/') != std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

struct Guess {
  std::string type;
  bool uncertain = true;
};

// `name` and `data` may each be empty; the type is empty when unknown.
Guess guess(const std::string& name, std::string_view data) {
  gboolean uncertain = TRUE;
  const OwnedText type(g_content_type_guess(name.empty() ? nullptr : name.c_str(),
                                            reinterpret_cast<const guchar*>(data.data()), data.size(), &uncertain));
  if (!type || g_content_type_is_unknown(type.get())) return {};
  return {type.get(), uncertain != FALSE};
}

// The first bytes of a regular file; empty when there is none to read.
std::string firstBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bytes.resize(sniffLength);
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return bytes;
}

bool isA(const std::string& type, const char* super) noexcept {
  return g_content_type_is_a(type.c_str(), super) != FALSE;
}

bool isPlaylist(const std::string& type) noexcept {
  if (isA(type, "text/plain")) return true;
  for (const char* playlist : playlistTypes) {
    if (isA(type, playlist)) return true;
  }
  return false;
}

bool isMediaContent(const std::string& type, std::string_view mediaType) noexcept {
  return isMimeType(type) && type.starts_with(mediaType) && !isPlaylist(type);
}

bool isDeclaredBelowData(const UTType& type) noexcept {
  return type == UTType::audio() || type == UTType::movie() || type == UTType::plainText() ||
         type == UTType::url() || type == UTType::fileURL();
}

bool conformsToData(const UTType& type) noexcept {
  if (isDeclaredBelowData(type)) return true;
  const std::string& identifier = type.identifier();
  // Folders, links and other non-files carry no content.
  return isMimeType(identifier) && !identifier.starts_with("inode/");
}

}  // namespace

const MimeTypeSystem& MimeTypeSystem::shared() noexcept {
  static const MimeTypeSystem system;
  return system;
}

bool MimeTypeSystem::conforms(const UTType& type, const UTType& other) const noexcept {
  if (type == other) return true;
  const std::string& identifier = type.identifier();
  if (other == UTType::data()) return conformsToData(type);
  if (other == UTType::audio()) return isMediaContent(identifier, "audio/");
  if (other == UTType::movie()) return isMediaContent(identifier, "video/");
  if (other == UTType::plainText()) return isMimeType(identifier) && isA(identifier, "text/plain");
  if (other == UTType::url()) return type == UTType::fileURL();
  if (isMimeType(other.identifier())) return isMimeType(identifier) && isA(identifier, other.identifier().c_str());
  return false;
}

std::optional<UTType> MimeTypeSystem::typeForFilenameExtension(std::string_view extension,
                                                               const UTType& base) const noexcept {
  if (extension.empty() || extension.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  try {
    UTType type{contentTypeForFileName("x." + std::string(extension))};
    if (type.identifier() == unknownType || !conforms(type, base)) return std::nullopt;
    return type;
  } catch (...) {
    return std::nullopt;
  }
}

std::string MimeTypeSystem::contentTypeForFileName(std::string_view fileName) const {
  const std::string name(fileName);
  if (name.empty() || name.find('\0') != std::string::npos) return std::string(unknownType);
  // By name only: the glob rules of the database, no content sniffing.
  Guess byName = guess(name, {});
  return byName.type.empty() ? std::string(unknownType) : byName.type;
}

std::string MimeTypeSystem::contentTypeForFile(const std::string& path, std::string_view fileName) const {
  std::string name(fileName);
  if (name.find('\0') != std::string::npos) name.clear();
  Guess byName = name.empty() ? Guess{} : guess(name, {});
  if (byName.type.empty() || byName.uncertain) {
    const std::string data = path.find('\0') == std::string::npos ? firstBytes(path) : std::string();
    if (!data.empty()) {
      // With the name, GIO picks the name's candidate the content agrees
      // with; when none does, the content alone decides.
      Guess both = guess(name, data);
      if (both.uncertain) {
        Guess byContent = guess({}, data);
        if (!byContent.type.empty() && !byContent.uncertain) both = std::move(byContent);
      }
      if (!both.type.empty()) return both.type;
    }
  }
  return byName.type.empty() ? std::string(unknownType) : byName.type;
}

std::vector<std::string> MimeTypeSystem::mediaTypes() const {
  std::vector<std::string> media;
  GList* registered = g_content_types_get_registered();
  for (GList* entry = registered; entry != nullptr; entry = entry->next) {
    UTType type{static_cast<const char*>(entry->data)};
    if (conforms(type, UTType::audio()) || conforms(type, UTType::movie())) media.push_back(type.identifier());
  }
  g_list_free_full(registered, g_free);
  std::sort(media.begin(), media.end());
  media.erase(std::unique(media.begin(), media.end()), media.end());
  return media;
}

}  // namespace orvane::host
