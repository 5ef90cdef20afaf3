// The extension's principal class and the whole of its front end: shows a
// sheet with a spinner, turns the shared attachments (or, failing them, the
// typed texts) into one inbox request, opens the main application on the
// request's link, and completes the share; or, when nothing usable was
// shared or the application cannot be opened, withdraws the request and
// cancels. A share the host asks to cancel (requestCancel) ends the same way
// unless the link is already being opened. The user is never shown an error;
// every failure ends in a log line and a cancelled request.
#pragma once

#include "ExtensionContext.hpp"
#include "Log.hpp"
#include "MainThread.hpp"
#include "SharedItemReader.hpp"
#include "Sheet.hpp"
#include "StagingFolders.hpp"
#include "Workspace.hpp"

#include <OrvaneShareKit/FileManager.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
    // Makes, holds and cleans up the staging folders in the temporary folder.
    std::shared_ptr<StagingFolders> stagingFolders;
  };

  // The extension's own name: it names its temporary folder (staging) and
  // the snapshots folder of its inbox value.
  static constexpr std::string_view programName = "orvane-share";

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
  //
  // The share creates and holds its staging folder before anything is read
  // (when that fails: "share: nothing Orvane can use" and cancel), then, in
  // the background, removes the staging folders of shares that no longer run
  // before it reads.
  void viewDidLoad();

  // Asks the share to cancel (the host does on SIGINT, SIGTERM and SIGHUP).
  // Until the link is being opened, the share stops once its background work
  // has returned from the kit call it is in: no further attachment is read
  // and nothing more is written, the staging folder is removed, a request
  // already written is discarded, "share: cancelled" is logged and the
  // request cancelled. Once the link is being opened, and after the share
  // has ended, this changes nothing. Main thread only.
  void requestCancel();

  // The background part of a share: reads the first limits().maxItems
  // providers one after the other while the staged bytes stay below
  // limits().maxTotalBytes, falls back to one text item per text when no
  // provider gave an item, writes the request (consuming `staging`) and
  // removes `staging` whatever happened. Once `stop` is requested it reads
  // no further provider and does not write. Returns the request identifier,
  // or absent when nothing was written (writing threw, the error dropped, or
  // `stop` came first). Never throws.
  static std::optional<std::string> collect(const std::vector<SharedItemReader::Provider>& providers,
                                            const std::vector<std::string>& texts, const ShareInbox& inbox,
                                            const ShareInbox::Ticket& ticket, const StagingFolder& staging,
                                            std::stop_token stop = {}) noexcept;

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
  // The end of a share the host asked to cancel.
  void cancelled();
  // True when the group container is there as a folder.
  bool containerIsThere() const noexcept;

  Host host_;
  Logger log_;
  std::shared_ptr<ExtensionContext> context_;
  std::shared_ptr<View> view_;
  // Requested by requestCancel(); seen by the background work between kit
  // calls and by the main-thread flow before it opens the link.
  std::stop_source stop_;
  bool opening_ = false;
};

}  // namespace orvane
