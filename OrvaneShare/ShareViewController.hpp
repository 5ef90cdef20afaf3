// The extension's principal class and the whole of its front end: shows a
// sheet with a spinner, turns the shared attachments (or, failing them, the
// typed texts) into one inbox request, opens the main application on the
// request's link, and completes the share; or, when nothing usable was
// shared or the application cannot be opened, withdraws the request and
// cancels. The user is never shown an error; every failure ends in a log
// line and a cancelled request.
#pragma once

#include "ExtensionContext.hpp"
#include "Log.hpp"
#include "MainThread.hpp"
#include "SharedItemReader.hpp"
#include "Sheet.hpp"
#include "Workspace.hpp"

#include <OrvaneShareKit/Platform/FileManager.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
 public:
  // The host pieces the controller talks to. All pointers are non-null.
  struct Host {
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<SheetFactory> sheets;
    std::shared_ptr<LogSink> log;
    // The file manager whose temporary folder holds the staging folders.
    FileManager fileManager;
    // The inbox of this installation; absent without a group container.
    std::function<std::optional<ShareInbox>()> sharedInbox;
    // The URL of the extension's own bundle (a directory URL).
    Url bundleUrl;
  };

  // The sheet's frame, in points.
  static constexpr Rect sheetFrame{0, 0, 160, 80};

  // Sets `log` (subsystem: the extension's bundle identifier, category
  // "share"); nothing else happens. Create it with std::make_shared: the
  // share keeps the controller alive until it has ended.
  explicit ShareViewController(Host host);

  const Logger& log() const noexcept { return log_; }

  // The context of the share the host asks for, or null (then every call on
  // it is skipped). Set by the host before viewDidLoad(); main thread only.
  void setExtensionContext(std::shared_ptr<ExtensionContext> context) { context_ = std::move(context); }
  const std::shared_ptr<ExtensionContext>& extensionContext() const noexcept { return context_; }

  // Always absent: the view is built in code.
  std::optional<std::string> nibName() const { return std::nullopt; }

  // Builds the sheet (sheetFrame, a centred turning spinner) and makes it the
  // controller's view.
  void loadView();
  const std::shared_ptr<View>& view() const noexcept { return view_; }

  // Gathers the input (the context's input items when every one is an
  // ExtensionItem, none otherwise), logs the one-line summary at info level,
  // and posts the share to the main thread. Returns at once. Exactly one of
  // completeRequest() or cancelRequest(userCancelled) reaches the context
  // later, on the main thread (none when there is no context).
  void viewDidLoad();

  // The background part of a share: reads the first limits().maxItems
  // providers one after the other while the staged bytes stay below
  // limits().maxTotalBytes, falls back to one text item per text when no
  // provider gave an item, writes the request (consuming `staging`) and
  // removes `staging` whatever happened. Returns the request identifier, or
  // absent when writing threw (the error is dropped). Never throws.
  static std::optional<std::string> collect(const std::vector<SharedItemReader::Provider>& providers,
                                            const std::vector<std::string>& texts, const ShareInbox& inbox,
                                            const ShareInbox::Ticket& ticket, const Url& staging) noexcept;

 private:
  using Opened = std::function<void(bool opened)>;

  // The main-thread flow of one share; its outcome is the call it makes on
  // the extension context.
  void share(std::vector<SharedItemReader::Provider> providers, std::vector<std::string> texts);
  // Back on the main thread with the result of collect().
  void finish(const ShareInbox& inbox, const std::optional<std::string>& id);
  // Opens the main application on `link`: the containing application
  // (activated) when the bundle lies three levels inside a ".app" bundle,
  // else, and when that fails, the system's handler for the link's scheme.
  // `opened` runs on the main thread with true when the system took the link.
  void openApp(const Url& link, Opened opened);

  void logSummary(const std::vector<std::shared_ptr<const ItemProvider>>& providers, std::size_t texts) const;
  void complete();
  void cancel();

  Host host_;
  Logger log_;
  std::shared_ptr<ExtensionContext> context_;
  std::shared_ptr<View> view_;
};

}  // namespace orvane
