// The Linux host's workspace. An application bundle is an AppDir: opening
// links with it runs its launcher "<bundle>/AppRun" with the links as
// arguments. The system's handler for a scheme is GIO's default application
// for the URI (the "x-scheme-handler/<scheme>" association of the desktop
// entries).
//
// A launched application is the user's, not the extension's: it gets the
// environment this process was started with (keepUserEnvironment()), never
// what the extension set for itself, plus an activation token so that it
// comes to the front; standard input from /dev/null, standard output of its
// own (the journal when the extension logs there, /dev/null otherwise), and
// the extension's standard error.
#pragma once

#include "../MainThread.hpp"
#include "../Workspace.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::host {

// Takes a copy of the environment this process was started with (the
// kernel's copy, which no setenv or unsetenv of this process changes). Call
// first in main, before any thread starts.
void keepUserEnvironment();

// A token that lets the launched application take the focus, or absent.
using ActivationTokenSource = std::function<std::optional<std::string>()>;

// The environment a launched application gets: the one keepUserEnvironment()
// took (this process's own when it was not called), with
// XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID both set to `token` when there
// is one; otherwise with the token this process was started with, as given.
std::vector<std::string> launchEnvironment(const std::optional<std::string>& token);

class GioWorkspace final : public Workspace {
 public:
  // Answers of openURLs() are posted to `mainThread`. `activationToken` is
  // asked once per launch, on the main thread (the sheet's display hands
  // out fresh tokens); absent means the token this process got is passed on.
  GioWorkspace(std::shared_ptr<MainThread> mainThread, ActivationTokenSource activationToken = {})
      : mainThread_(std::move(mainThread)), activationToken_(std::move(activationToken)) {}

  // Starts "<application>/AppRun" with `urls` as its arguments. Running as
  // soon as the launcher has been started; false when it cannot be
  // (missing, not executable, not a file URL).
  void openURLs(const std::vector<Url>& urls, const Url& application, const OpenConfiguration& configuration,
                OpenHandler handler) override;

  // Launches the default application of the URL's scheme with the URL.
  // False when no application handles the scheme or the launch failed.
  bool openURL(const Url& url) override;

 private:
  std::optional<std::string> token() const;

  std::shared_ptr<MainThread> mainThread_;
  ActivationTokenSource activationToken_;
};

// The directory URL of the folder that holds this process's executable
// (/proc/self/exe): the extension's bundle.
Url mainBundleUrl();

}  // namespace orvane::host
