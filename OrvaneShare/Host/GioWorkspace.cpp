/*
 * Starts other applications for the extension with the user's own environment.
 * keepUserEnvironment() stores a snapshot that launchEnvironment() later hands to both ways of
 * launching, with a fresh activation token when the source gives one. openURLs() runs a bundle's
 * AppRun and posts its answer to the main thread, while openURL() goes through the desktop's
 * default handler and returns its answer directly. Both open the child's standard input and output
 * through ChildStreams and refuse to launch when that fails.
 */
#include "GioWorkspace.hpp"

#include "JournalLog.hpp"
#include "Signals.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <systemd/sd-journal.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

extern char** environ;

namespace orvane::host {
namespace {

constexpr std::string_view activationVariables[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};

std::mutex userEnvironmentMutex;
// Guarded by the mutex above, and empty until keepUserEnvironment() has run; launchEnvironment()
// then uses the current environment.
std::optional<std::vector<std::string>> userEnvironment;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// An entry without "=" is its own name, because find() gives npos and substr() then takes the
// whole text.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The environment block the kernel handed this process: what the user gave,
// before any library of this process set or unset a variable (GTK takes
// DESKTOP_STARTUP_ID out while it loads). Absent when it cannot be read.
std::optional<std::vector<std::string>> initialEnvironment() {
  const int fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string block;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) block.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  // read() returns 0 at the end and -1 on failure, and `got` still holds which of them ended the
  // loop. A block read only in part is dropped, since variables would be missing from it.
  if (got < 0) return std::nullopt;
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < block.size();) {
    // Entries end with a NUL: "A=1\0B=2\0" gives the ranges 0 to 3 and 4 to 7, and `start` 8 ends
    // the loop. If the last NUL is missing, min() turns npos into the block's size.
    const std::size_t end = std::min(block.find('\0', start), block.size());
    if (end > start) entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The standard streams a launched application starts with; -1 for the
// extension's own standard error.
class ChildStreams {
 public:
  explicit ChildStreams(const std::string& identifier) {
    input_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (standardErrorIsJournal()) output_ = sd_journal_stream_fd(identifier.c_str(), LOG_INFO, 0);
    // `output_` is negative here either because the journal is not in use or because its stream
    // could not be opened; both cases fall back to /dev/null.
    if (output_ < 0) output_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  // The object has to live past the spawn call. The child gets its own duplicates, so closing
  // these does not affect it.
  ~ChildStreams() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  // A copy would close the same descriptors a second time.
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;

  bool ready() const noexcept { return input_ >= 0 && output_ >= 0; }
  int input() const noexcept { return input_; }
  int output() const noexcept { return output_; }

 private:
  int input_ = -1;
  int output_ = -1;
};

// The result borrows the strings' buffers, so `texts` must outlive it unchanged. The closing null
// pointer marks the end, as argv and envp require.
std::vector<gchar*> pointers(const std::vector<std::string>& texts) {
  std::vector<gchar*> list;
  list.reserve(texts.size() + 1);
  for (const std::string& text : texts) list.push_back(const_cast<gchar*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

// Between fork and exec of a launched program: what the user ignored stays
// ignored (GLib resets some signals to their default action).
void keepIgnoredSignals(gpointer) { restoreIgnoredSignals(); }

bool launch(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& identifier) {
  const ChildStreams streams(identifier);
  if (!streams.ready()) return false;
  std::vector<gchar*> argv = pointers(arguments);
  std::vector<gchar*> envp = pointers(environment);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the launcher itself, so the
  // application lives on after the extension exits and leaves no zombie.
  const gboolean started =
      g_spawn_async_with_pipes_and_fds(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, keepIgnoredSignals, nullptr,
                                       streams.input(), streams.output(), -1, nullptr, nullptr, 0, nullptr, nullptr,
                                       nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  // GLib passes a failed exec in the child back to this call, so a missing or non-executable
  // launcher also gives FALSE.
  return started != FALSE;
}

struct GObjectRelease {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// A launch context whose children get exactly `environment`.
std::unique_ptr<GAppLaunchContext, GObjectRelease> contextWith(const std::vector<std::string>& environment) {
  std::unique_ptr<GAppLaunchContext, GObjectRelease> context(g_app_launch_context_new());
  // A launch context starts out from this process's environment, so every current name is unset
  // first; otherwise variables the extension set for itself would reach the child.
  for (const std::string& entry : currentEnvironment()) {
    g_app_launch_context_unsetenv(context.get(), std::string(nameOf(entry)).c_str());
  }
  for (const std::string& entry : environment) {
    // The split is at the first "=", so "A=b=c" sets A to "b=c". An entry without "=" has no value
    // to set and is skipped.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    g_app_launch_context_setenv(context.get(), entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
  }
  return context;
}

}  // namespace

void keepUserEnvironment() {
  // The block is read before the lock is taken, so the mutex covers only the assignment.
  std::optional<std::vector<std::string>> initial = initialEnvironment();
  const std::lock_guard lock(userEnvironmentMutex);
  userEnvironment = initial ? std::move(*initial) : currentEnvironment();
}

std::vector<std::string> launchEnvironment(const std::optional<std::string>& token) {
  std::vector<std::string> environment;
  {
    const std::lock_guard lock(userEnvironmentMutex);
    environment = userEnvironment ? *userEnvironment : currentEnvironment();
  }
  if (!token) return environment;
  // Old values go before new ones are added, because with a name listed twice it would be up to
  // the program which one it sees.
  std::erase_if(environment, [](const std::string& entry) {
    for (std::string_view variable : activationVariables) {
      if (nameOf(entry) == variable) return true;
    }
    return false;
  });
  for (std::string_view variable : activationVariables) environment.push_back(std::string(variable) + "=" + *token);
  return environment;
}

std::optional<std::string> GioWorkspace::token() const {
  if (!activationToken_) return std::nullopt;
  // A token source that throws counts as having no token, so the launch still goes ahead.
  try {
    return activationToken_();
  } catch (...) {
    return std::nullopt;
  }
}

void GioWorkspace::openURLs(const std::vector<Url>& urls, const Url& application, const OpenConfiguration&,
                             OpenHandler handler) {
  bool running = false;
  if (application.isFileUrl()) {
    // The launcher's path comes first because it is both the program to run and its argv[0].
    std::vector<std::string> arguments{application.appending("AppRun", false).path()};
    for (const Url& url : urls) arguments.push_back(url.absoluteString());
    // The identifier labels the child's output in the journal: "/opt/Player.AppDir" gives
    // "Player". A path that ends in a slash has no file name, so "AppRun" is used instead.
    std::string identifier = std::filesystem::path(application.path()).filename().stem().string();
    running = launch(arguments, launchEnvironment(token()), identifier.empty() ? "AppRun" : identifier);
  }
  // Posted whether or not the launch worked, so the handler also hears about a failure.
  mainThread_->post([handler = std::move(handler), running] { handler(running); });
}

bool GioWorkspace::openURL(const Url& url) {
  const std::optional<std::string> scheme = url.scheme();
  if (!scheme) return false;
  std::unique_ptr<GAppInfo, GObjectRelease> application(g_app_info_get_default_for_uri_scheme(scheme->c_str()));
  // The launch call below exists only for GDesktopAppInfo, and the cast needs an object of that
  // type.
  if (!application || !G_IS_DESKTOP_APP_INFO(application.get())) return false;
  std::string identifier = g_app_info_get_id(application.get()) ? g_app_info_get_id(application.get()) : "";
  // The suffix ".desktop" has 8 characters, so "player.desktop" becomes "player".
  if (identifier.ends_with(".desktop")) identifier.resize(identifier.size() - 8);
  const ChildStreams streams(identifier.empty() ? std::string(*scheme) : identifier);
  if (!streams.ready()) return false;
  const auto context = contextWith(launchEnvironment(token()));
  const std::string uri = url.absoluteString();
  // A one-element list on the stack that borrows the buffer of `uri`; nothing in it is to be
  // freed, and `uri` must outlive the call.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(application.get()), &uris, context.get(), G_SPAWN_SEARCH_PATH, keepIgnoredSignals, nullptr,
      nullptr, nullptr, streams.input(), streams.output(), -1, &error);
  if (error != nullptr) g_error_free(error);
  return launched != FALSE;
}

Url mainBundleUrl() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the root folder stands in, so the caller gets a directory URL in
  // either case.
  if (error || !executable.is_absolute()) return Url::fileUrl("/", true);
  return Url::fileUrl(executable.parent_path().string(), true);
}

}  // namespace orvane::host
