/*
 * Opens links by starting an application's launcher or through GIO's default handler, and locates
 * the running executable's folder. openURLs() reports its result through a posted handler,
 * openURL() by its return value.
 */
#include "Workspace.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::host {
namespace {

bool launch(const std::vector<std::string>& arguments) {
  std::vector<gchar*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the strings in arguments, which must stay unchanged until the spawn call
  // returns. No shell is involved, so each link reaches the launcher as one argument, whatever
  // characters it holds.
  for (const std::string& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the launcher itself, so the
  // application lives on after the extension exits and leaves no zombie.
  const gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                         nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return started != FALSE;
}

}  // namespace

void HostWorkspace::openURLs(const std::vector<Url>& urls, const Url& application, const OpenConfiguration&,
                             OpenHandler handler) {
  bool running = false;
  if (application.isFileUrl()) {
    std::vector<std::string> arguments{application.appending("AppRun", false).path()};
    for (const Url& url : urls) arguments.push_back(url.absoluteString());
    running = launch(arguments);
  }
  // Posted on failure too, so the handler gets its answer as a main-thread task in either case.
  mainThread_->post([handler = std::move(handler), running] { handler(running); });
}

bool HostWorkspace::openURL(const Url& url) {
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return launched != FALSE;
}

Url mainBundleUrl() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Falls back to the root folder when the link cannot be read; otherwise /opt/demo/bin/share
  // gives /opt/demo/bin.
  if (error || !executable.is_absolute()) return Url::fileUrl("/", true);
  return Url::fileUrl(executable.parent_path().string(), true);
}

}  // namespace orvane::host
