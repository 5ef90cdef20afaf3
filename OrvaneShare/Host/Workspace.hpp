// The Linux host's workspace. An application bundle is an AppDir: opening
// links with it runs its launcher "<bundle>/AppRun" with the links as
// arguments. The system's handler for a scheme is GIO's default application
// for the URI (the "x-scheme-handler/<scheme>" association of the desktop
// entries).
#pragma once

#include "../MainThread.hpp"
#include "../Workspace.hpp"

#include <memory>

namespace orvane::host {

class HostWorkspace final : public Workspace {
 public:
  // Answers of openURLs() are posted to `mainThread`.
  explicit HostWorkspace(std::shared_ptr<MainThread> mainThread) : mainThread_(std::move(mainThread)) {}

  // Starts "<application>/AppRun" with `urls` as its arguments (its own
  // process, standard input from /dev/null, the rest inherited). Running as
  // soon as the launcher has been started; false when it cannot be (missing,
  // not executable, not a file URL). Activation has no separate meaning for
  // a launched process on Linux: a freshly started application comes up in
  // front.
  void openURLs(const std::vector<Url>& urls, const Url& application, const OpenConfiguration& configuration,
                OpenHandler handler) override;

  // g_app_info_launch_default_for_uri(). False when no application handles
  // the scheme or the launch failed.
  bool openURL(const Url& url) override;

 private:
  std::shared_ptr<MainThread> mainThread_;
};

// The directory URL of the folder that holds this process's executable
// (/proc/self/exe): the extension's bundle.
Url mainBundleUrl();

}  // namespace orvane::host
