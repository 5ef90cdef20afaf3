// The share flow against fake host pieces (context, main thread, workspace,
// log, sheet) with the real reader, the real inbox and the host's staging
// folders in a fresh folder: what is logged, what reaches the host, what is
// left in the inbox, and that the staging folder is gone in every outcome,
// cancelled shares included.
#include "ShareViewController.hpp"

#include "Host/LockedStagingFolders.hpp"

#include "SystemCalls/Syscalls.hpp"
#include "support/FakeItemProvider.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Platform/Clock.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Fake host pieces ----

// The test's thread is the main thread: posted tasks run in drain().
class FakeMainThread final : public MainThread {
 public:
  // Finished threads still have to be joined, since destroying a joinable std::thread ends the
  // program. The join comes before the members go, because each thread's last steps still use
  // mutex_, running_ and changed_.
  ~FakeMainThread() override {
    for (std::thread& thread : threads_) thread.join();
  }

  // May be called from either side. The thread check lets tasks that the main thread posts to
  // itself pass without setting off the hook, and std::exchange empties the hook, so it is queued
  // once, directly ahead of the background task. Both pushes happen under one lock, so nothing can
  // slip between them.
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != mainThread_ && beforeFirstBackgroundPost) {
      queue_.push_back(std::exchange(beforeFirstBackgroundPost, nullptr));
    }
    queue_.push_back(std::move(task));
    changed_.notify_all();
  }

  // Runs `task` on the main thread and waits for it. Background threads only.
  void runAndWait(Task task) {
    // The wait ends only when drain() has run the task on the main thread. Called from the main
    // thread itself, it would block the one thread that could ever run the task.
    std::promise<void> ran;
    post([&] {
      task();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Runs on the main thread just before the first task a background thread
  // posts (the result of the share's background work). Set before the share.
  Task beforeFirstBackgroundPost;

  // detach() fails as without a thread to spare.
  bool detachFails = false;

  // The failure is thrown before anything is counted or started, so running_ stays as it was and
  // drain() can still end.
  void detach(Task task) override {
    if (detachFails) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    std::lock_guard lock(mutex_);
    // Counted here and not inside the new thread: otherwise drain() could find an empty queue and
    // a zero count before the thread had begun, and report the end too early.
    ++running_;
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      task();
      // Drops what the task captured before the count goes down, so once drain() returns true no
      // background thread still holds a reference through its task. The lifetime test depends on
      // this. It also happens before the lock is taken, because a captured object's destructor
      // might call post(), which locks the same mutex.
      task = nullptr;
      std::lock_guard done(mutex_);
      --running_;
      changed_.notify_all();
    });
  }

  // Runs posted tasks until none is queued and no detached task runs.
  // False when that does not happen within a generous time.
  bool drain() {
    // Fixed once for the whole call, so repeated wake-ups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::unique_lock lock(mutex_);
    while (true) {
      // The queue is looked at before the count: a background task may post its result and finish
      // at once, and that result must still run before the share counts as ended.
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        // The task runs unlocked because it may call post() or detach(), which take the same
        // non-recursive mutex.
        lock.unlock();
        task();
        // Destroys the captures here, on the main thread and still unlocked. If they hold the last
        // reference to an object, that object is released on this thread.
        task = nullptr;
        lock.lock();
        continue;
      }
      // Queue and count are read under the same lock, so an empty queue with a zero count means
      // that no task is left that could post another.
      if (running_ == 0) return true;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

 private:
  // Taken when the fake is constructed, so the fake has to be made on the thread that later calls
  // drain().
  const std::thread::id mainThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  // Detached tasks that have not finished, guarded by mutex_. drain() needs it to be zero before
  // it reports the end.
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// Records what the controller asks to open and answers with the two results fixed at construction.
// The application's answer comes later through the main thread's queue, the system handler's
// answer is the return value.
class FakeWorkspace final : public Workspace {
 public:
  FakeWorkspace(std::shared_ptr<MainThread> mainThread, bool appOpens, bool systemOpens)
      : mainThread_(std::move(mainThread)), appOpens_(appOpens), systemOpens_(systemOpens) {}

  void openURLs(const std::vector<Url>& urls, const Url& application, const OpenConfiguration& configuration,
                OpenHandler handler) override {
    // Runs inside the call, before it is recorded and before an answer exists, so a cancel made
    // here arrives while opening is under way.
    if (whileOpening) whileOpening();
    std::string call = "openURLs " + application.absoluteString() + (configuration.activates ? " activates" : "");
    for (const Url& url : urls) links.push_back(url.absoluteString());
    calls.push_back(call + " (" + std::to_string(urls.size()) + " link)");
    // The handler is posted, not called, so it runs from drain() after openURLs() has returned.
    // The answer is copied into the task.
    mainThread_->post([handler = std::move(handler), running = appOpens_] { handler(running); });
  }

  bool openURL(const Url& url) override {
    if (whileOpening) whileOpening();
    links.push_back(url.absoluteString());
    calls.push_back("openURL");
    return systemOpens_;
  }

  std::vector<std::string> calls;
  std::vector<std::string> links;
  std::function<void()> whileOpening;

 private:
  std::shared_ptr<MainThread> mainThread_;
  bool appOpens_;
  bool systemOpens_;
};

// Keeps each message as one line with its level in front, so the rows can compare the whole log,
// order included. The mutex is there because messages may come from the main thread and from
// background threads.
class FakeLog final : public LogSink {
 public:
  explicit FakeLog(bool acceptsInfo = true) : acceptsInfo_(acceptsInfo) {}

  bool accepts(LogLevel level) const noexcept override { return level != LogLevel::info || acceptsInfo_; }

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    if (subsystem != config::extensionId || category != "share") {
      // Stored in place of the message. No row expects this text, so a wrong subsystem or category
      // shows up as a log mismatch.
      lines_.push_back("wrong subsystem or category");
      return;
    }
    // A notice is shown as "default " and a level other than info or notice as "error ". A notice
    // "share: cancelled" is kept as "default share: cancelled".
    const char* name = level == LogLevel::info ? "info " : level == LogLevel::notice ? "default " : "error ";
    lines_.push_back(name + std::string(message));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  bool acceptsInfo_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Hands out sheets that report the thread on which they are destroyed. Each sheet writes through a
// plain pointer into this factory, so the factory must outlive its sheets.
class FakeSheets final : public SheetFactory {
 public:
  class Sheet final : public View {
   public:
    explicit Sheet(std::thread::id* releasedOn) : releasedOn_(releasedOn) {}
    ~Sheet() override { *releasedOn_ = std::this_thread::get_id(); }

   private:
    std::thread::id* releasedOn_;
  };

  std::shared_ptr<View> makeSpinnerSheet(const Rect& frame) override {
    frames.push_back(frame);
    return std::make_shared<Sheet>(&releasedOn);
  }

  std::vector<Rect> frames;
  // Stays the id of no thread until a sheet is destroyed, so a sheet that is never released cannot
  // pass for one released on the main thread.
  std::thread::id releasedOn;
};

// Hands the prepared items to the controller and records its answer. A second answer to the same
// request would appear as a second entry in sent, so the rows also check that the host is answered
// once at most.
class FakeContext final : public ExtensionContext {
 public:
  explicit FakeContext(std::vector<std::any> items) : items_(std::move(items)) {}

  std::vector<std::any> inputItems() const override { return items_; }
  void completeRequest() override { sent.push_back("complete"); }
  void cancelRequest(const ExtensionError& error) override {
    sent.push_back("cancel " + error.domain + " " + std::to_string(error.code));
  }

  std::vector<std::string> sent;

 private:
  std::vector<std::any> items_;
};

// Conformance by identity only: the fakes offer exactly the types they name.
class IdentityTypes final : public TypeSystem {
 public:
  bool conforms(const UTType& type, const UTType& other) const noexcept override { return type == other; }
  std::optional<UTType> typeForFilenameExtension(std::string_view, const UTType&) const noexcept override {
    return std::nullopt;
  }
};
const IdentityTypes identityTypes;

// What a fake attachment holds.
using Offer = test::Offering;

// The parse result is used unchecked, so the argument must be a URL that parses.
Offer link(std::string url) { return test::offering().item("public.url", ItemProvider::Item{*Url::parse(url)}); }
Offer text(std::string value) { return test::offering().item("public.plain-text", ItemProvider::Item{std::move(value)}); }
Offer audio(std::string name, std::int64_t size) { return test::offering().file("public.audio", std::move(name), size); }
// Names a type but holds no value: the attachment is counted and read, yet adds nothing to the
// request.
Offer image() { return test::offering().item("public.png", ItemProvider::Item{ItemProvider::Item::None{}}); }

using FakeProvider = test::FakeItemProvider;

// A host whose temporary folder takes no staging folder (a full disk).
class NoStagingFolders final : public StagingFolders {
 public:
  // Null stands for a folder that could not be made.
  std::shared_ptr<const StagingFolder> create(const Url&) override { return nullptr; }
  void removeAbandoned(const Url&, std::stop_token) noexcept override {}
};

// ---- The fixture: one share in a fresh group container ----

// When the host asks the share to cancel, if at all.
enum class CancelAt { never, beforeTheShareRuns, whileTheFirstAttachmentIsRead, afterWriting, whileOpening };

// One element of the host's input. With foreign set, the constructor passes a plain string instead
// and ignores the other two fields.
struct InputItem {
  std::vector<Offer> attachments = {};
  std::optional<std::string> text = std::nullopt;
  bool foreign = false;  // an element that is no extension item
};

constexpr const char* appBundle = "/Apps/Orvane.app/Contents/PlugIns/OrvaneShare.appex";

// The defaults describe a host on which everything works, so a row names only what differs.
// Designated initializers must follow the order of declaration, so moving a field can break the
// rows.
struct Share {
  std::vector<InputItem> input;
  bool context = true;
  bool container = true;
  bool inboxUnwritable = false;
  std::int64_t maxTotalBytes = ShareInbox::Limits::standard.maxTotalBytes;
  std::string bundle = appBundle;
  bool appOpens = true;
  bool systemOpens = true;
  bool acceptsInfo = true;
  bool stagingFails = false;
  // The background task cannot be started (no thread).
  bool detachFails = false;
  // Every clone fails with ENOSPC while the share runs: staging meets a full
  // disk.
  bool diskFull = false;
  // The read of the account record fails with EIO, for the ticket.
  bool recordReadFails = false;
  CancelAt cancelAt = CancelAt::never;
};

// Builds the host pieces, the inbox and the controller for one share, runs it and reads back what
// it left. Tests that need to look between the steps call the controller themselves instead of
// run().
class ShareFixture {
 public:
  explicit ShareFixture(const Share& share)
      : mainThread(std::make_shared<FakeMainThread>()),
        workspace(std::make_shared<FakeWorkspace>(mainThread, share.appOpens, share.systemOpens)),
        log(std::make_shared<FakeLog>(share.acceptsInfo)),
        sheets(std::make_shared<FakeSheets>()),
        fileManager(environment(share.container)) {
    ShareInbox::Limits limits;
    limits.maxTotalBytes = share.maxTotalBytes;
    // The shared inbox is opened only for its folders and then built again with this share's
    // limits. The epoch from accountOpened() is kept, as request() needs it to claim what the
    // share wrote.
    if (auto shared = ShareInbox::shared(ShareViewController::programName, fileManager)) {
      inbox.emplace(shared->root(), shared->snapshots(), limits);
      epoch = inbox->accountOpened("test-account").value_or("");
    }
    if (share.inboxUnwritable) {
      // The inbox's parent path is now a regular file, so no folder can be created below it and
      // writing has to fail, whoever runs the test.
      dir.write("blocker", "a file where the inbox's parent should be");
      inbox.emplace(Url::fileUrl((dir / "blocker/ShareInbox").string(), true), std::nullopt, limits);
    }
    std::vector<std::any> items;
    for (const InputItem& input : share.input) {
      if (input.foreign) {
        items.emplace_back(std::string("something else"));
        continue;
      }
      ExtensionItem item;
      item.attributedContentText = input.text;
      for (const Offer& offer : input.attachments) {
        // The fixture keeps a second reference to each provider, in input order, so that hooks can
        // be set on it and its counters read after the share.
        providers.push_back(std::make_shared<FakeProvider>(offer, dir / "provider", identityTypes));
        item.attachments.push_back(providers.back());
      }
      items.emplace_back(std::move(item));
    }
    context = std::make_shared<FakeContext>(std::move(items));

    // Reads as (container or inboxUnwritable) ? inbox : nothing. The controller gets its own copy,
    // so the fixture's inbox stays free for request().
    std::optional<ShareInbox> shared = share.container || share.inboxUnwritable ? inbox : std::nullopt;
    std::shared_ptr<StagingFolders> stagingFolders;
    if (share.stagingFails) {
      stagingFolders = std::make_shared<NoStagingFolders>();
    } else {
      stagingFolders = std::make_shared<host::LockedStagingFolders>();
    }
    controller = std::make_shared<ShareViewController>(ShareViewController::Host{
        mainThread, workspace, sheets, log, fileManager, [shared] { return shared; },
        Url::fileUrl(share.bundle, true), stagingFolders});
    // Without this call the fake context still exists, so a row can check that nothing was sent to
    // it.
    if (share.context) controller->setExtensionContext(context);

    auto requestCancel = [this] { controller->requestCancel(); };
    switch (share.cancelAt) {
      case CancelAt::never:
      // Handled in run(), because the cancel has to fall between viewDidLoad() and the first
      // posted task.
      case CancelAt::beforeTheShareRuns: break;
      case CancelAt::whileTheFirstAttachmentIsRead:
        // The read blocks until the main thread has carried out the cancel, so the cancel surely
        // falls within the first read. This case needs at least one attachment, or front() has
        // nothing to return.
        providers.front()->whileRead = [this, requestCancel] { mainThread->runAndWait(requestCancel); };
        break;
      // Queues the cancel just ahead of the background work's result, when that work is done but
      // the main thread has not yet seen it.
      case CancelAt::afterWriting: mainThread->beforeFirstBackgroundPost = requestCancel; break;
      // Both ways of opening call this hook, so a share that tries the application and then the
      // system's handler is asked to cancel twice.
      case CancelAt::whileOpening: workspace->whileOpening = requestCancel; break;
    }
    mainThread->detachFails = share.detachFails;
    cancelAt = share.cancelAt;
    diskFull = share.diskFull;
    recordReadFails = share.recordReadFails;
  }

  // Runs the share the way the host does, to its end.
  void run() {
    // Lives to the end of run(), so the fault can act while drain() runs the share. The
    // constructor has opened the account before this point, without the fault. Only one fault is
    // held: with both flags set, the second would replace the first.
    sys::fault::Armed armed;
    if (diskFull) armed = sys::fault::arm({.at = {sys::Call::clone}, .error = ENOSPC, .persistent = true});
    if (recordReadFails) {
      // Aimed at a pread that comes after an openat of the name "account", so that it is the
      // account record's read that fails.
      armed = sys::fault::arm(
          {.at = {sys::Call::pread}, .after = sys::fault::Point{sys::Call::openat, sys::fault::named("account")}});
    }
    controller->loadView();
    controller->viewDidLoad();
    // No posted task has run yet, as that happens only in drain().
    if (cancelAt == CancelAt::beforeTheShareRuns) controller->requestCancel();
    // A failed ASSERT leaves only run(). The caller carries on with its own checks.
    ASSERT_TRUE(mainThread->drain()) << "the share did not end";
  }

  // The items of the one pending request, claimed back; empty when there is
  // no pending request.
  std::vector<std::string> request() const {
    const fs::path pending = dir / "data" / config::appGroup / "ShareInbox/pending";
    std::vector<std::string> ids;
    std::error_code error;
    // With the error code, a pending folder that was never created gives an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(pending, error)) ids.push_back(entry.path().filename());
    if (ids.empty()) return {};
    // Problems are returned as text in place of the items, so they appear in the comparison with
    // the expected request.
    if (ids.size() != 1) return {"more than one pending request"};
    auto claimed = inbox->claim(ids.front(), epoch, orvane::clock::now());
    if (!claimed) return {"a pending request that cannot be claimed"};
    std::vector<std::string> items;
    for (const ShareInbox::Item& item : claimed->items) items.push_back(describe(item));
    return items;
  }

  // What is in the program's temporary folder beside the snapshots of the
  // claims this test makes: staging folders and whatever they hold.
  std::vector<std::string> staging() const {
    std::vector<std::string> left = dir.tree("data/" + std::string(config::appGroup) + "/tmp/orvane-share");
    // rfind with position 0 matches only at the start of the entry, so this drops the snapshots
    // folder and its content. They may be there because request() claims a file before this is
    // called.
    std::erase_if(left, [](const std::string& entry) { return entry.rfind("ShareSnapshots/", 0) == 0; });
    return left;
  }

  // Counts providers, not reads: one that was read twice still counts once.
  int providersRead() const {
    return static_cast<int>(
        std::count_if(providers.begin(), providers.end(), [](const auto& p) { return p->reads > 0; }));
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because
  // fileManager is made from its paths and the files must outlast their users; mainThread comes
  // before workspace, which is given a reference to it.
  test::TempDir dir;
  std::shared_ptr<FakeMainThread> mainThread;
  std::shared_ptr<FakeWorkspace> workspace;
  std::shared_ptr<FakeLog> log;
  std::shared_ptr<FakeSheets> sheets;
  FileManager fileManager;
  std::optional<ShareInbox> inbox;
  std::string epoch;
  std::vector<std::shared_ptr<FakeProvider>> providers;
  std::shared_ptr<FakeContext> context;
  std::shared_ptr<ShareViewController> controller;
  CancelAt cancelAt = CancelAt::never;
  bool diskFull = false;
  bool recordReadFails = false;

 private:
  // Called from the constructor's initializer list, so it may use only dir, which is built by
  // then. Without a container the data folder is left unset, and the share is expected to find no
  // group container.
  FileManager::Environment environment(bool container) const {
    FileManager::Environment env;
    if (container) env.xdgDataHome = (dir / "data").string();
    env.tmpDir = (dir / "tmp").string();
    env.uid = ::getuid();
    return env;
  }

  // Turns an item into text the rows can compare. A file's size is read from disk, so "file a.wav
  // 4" also shows that the copy exists and has its full length.
  static std::string describe(const ShareInbox::Item& item) {
    if (auto* file = item.as<ShareInbox::Item::File>()) {
      return "file " + file->url.lastPathComponent() + " " + std::to_string(fs::file_size(file->url.path()));
    }
    if (auto* url = item.as<ShareInbox::Item::Link>()) return "url " + url->url.absoluteString();
    if (auto* value = item.as<ShareInbox::Item::Text>()) return "text " + value->text;
    if (auto* large = item.as<ShareInbox::Item::TooLarge>()) return "tooLarge " + large->name;
    if (auto* other = item.as<ShareInbox::Item::Unsupported>()) return "unsupported " + other->name;
    return "?";
  }
};

// These texts must match what the fakes write: this one is built by FakeContext, openApp by
// FakeWorkspace, and the others are FakeLog lines with their level in front.
const std::string cancelled = "cancel NSCocoaErrorDomain 3072";
const std::string openApp = "openURLs file:///Apps/Orvane.app/ activates (1 link)";
const std::string nothingUsable = "default share: nothing Orvane can use";
const std::string notOpened = "error share: Orvane could not be opened";
const std::string cancelledByHost = "default share: cancelled";

// summary(1, "public.url", 0) gives "info share: 1 attachments, types public.url; 0 texts". The
// plural is fixed, and with no attachments the types part is empty: "types ; 0 texts".
std::string summary(int attachments, const std::string& types, int texts) {
  return "info share: " + std::to_string(attachments) + " attachments, types " + types + "; " +
         std::to_string(texts) + " texts";
}

std::vector<Offer> links(int count) {
  std::vector<Offer> offers;
  for (int i = 0; i < count; ++i) offers.push_back(link("https://example.com/" + std::to_string(i)));
  return offers;
}

// The items expected from links(count), in the same order. For links(25) the row expects
// linkItems(20), that is the links 0 to 19.
std::vector<std::string> linkItems(int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.push_back("url https://example.com/" + std::to_string(i));
  return items;
}

std::string repeated(const std::string& word, int count) {
  std::string joined;
  // The space goes before each word but the first, so there is none at either end.
  for (int i = 0; i < count; ++i) joined += (i ? " " : "") + word;
  return joined;
}

// ---- The outcomes of a share ----

struct Row {
  std::string name;
  Share share;
  std::vector<std::string> log;
  std::vector<std::string> sent;       // calls that reached the context
  std::vector<std::string> workspace;  // calls that reached the workspace
  std::vector<std::string> request;    // items of the pending request left behind
  int providersRead = 0;
};

// Runs one row in a fixture of its own, so nothing carries over from the row before, then compares
// each trace the share can leave: log, host calls, inbox and temporary folder.
void expectOutcome(const Row& row) {
  SCOPED_TRACE(row.name);
  ShareFixture fixture(row.share);
  fixture.run();
  EXPECT_EQ(fixture.log->lines(), row.log);
  EXPECT_EQ(fixture.context->sent, row.sent);
  EXPECT_EQ(fixture.workspace->calls, row.workspace);
  for (const std::string& opened : fixture.workspace->links) {
    // Only the fixed start of the link is checked, as the id after it is new in each run.
    // OpensTheLinkOfTheWrittenRequest compares the id itself.
    EXPECT_EQ(opened.rfind(std::string(config::linkScheme) + "://share/", 0), 0u) << opened;
  }
  EXPECT_EQ(fixture.request(), row.request);
  EXPECT_EQ(fixture.dir.tree("data/" + std::string(config::appGroup) + "/ShareInbox/writing"),
            std::vector<std::string>{});
  EXPECT_EQ(fixture.providersRead(), row.providersRead);
  EXPECT_EQ(fixture.staging(), std::vector<std::string>{});
}

TEST(ShareViewControllerTest, OutcomesOfAShare) {
  // After the share come the expected log, context calls, workspace calls, request items and
  // number of providers read. The two budget rows sit on either side of the limit of 10 bytes: 4 +
  // 6 = 10 stops the reading after two attachments, while 4 + 5 = 9 lets the link be read as a
  // third.
  const std::vector<Row> rows = {
      {"no extension context: empty summary, nothing written, no host call",
       {.input = {{{link("https://example.com/a")}, "comment"}}, .context = false},
       {summary(0, "", 0), nothingUsable}, {}, {}, {}, 0},
      {"one input item that is no extension item: all input ignored, its neighbour's text too",
       {.input = {{{link("https://example.com/a")}, "comment"}, {.foreign = true}}},
       {summary(0, "", 0), nothingUsable}, {cancelled}, {}, {}, 0},
      {"no application-group container: nothing read, cancel",
       {.input = {{{link("https://example.com/a")}, std::nullopt}}, .container = false},
       {summary(1, "public.url", 0), "error share: no App Group container"}, {cancelled}, {}, {}, 0},
      {"25 attachments: all counted, the first 20 read",
       {.input = {{links(25), std::nullopt}}},
       {summary(25, repeated("public.url", 25), 0)}, {"complete"}, {openApp}, linkItems(20), 20},
      {"a link and a typed comment: the comment is dropped",
       {.input = {{{link("https://example.com/a")}, "look at this"}}},
       {summary(1, "public.url", 1)}, {"complete"}, {openApp}, {"url https://example.com/a"}, 1},
      {"no attachments and one comment: the comment is the request",
       {.input = {{{}, "look at this"}}},
       {summary(0, "", 1)}, {"complete"}, {openApp}, {"text look at this"}, 0},
      {"attachments that give nothing and two comments: both texts, in order",
       {.input = {{{image()}, "first"}, {{image()}, "second"}}},
       {summary(2, "public.png public.png", 2)}, {"complete"}, {openApp}, {"text first", "text second"}, 2},
      {"only white-space texts: nothing written, staging gone",
       {.input = {{{}, "   "}, {{}, "\t\n"}}},
       {summary(0, "", 2), nothingUsable}, {cancelled}, {}, {}, 0},
      {"staged bytes reach the budget exactly: later attachments are not read",
       {.input = {{{audio("a.wav", 4), audio("b.wav", 6), link("https://example.com/a"), text("t")}, std::nullopt}},
        .maxTotalBytes = 10},
       {summary(4, "public.audio public.audio public.url public.plain-text", 0)}, {"complete"}, {openApp},
       {"file a.wav 4", "file b.wav 6"}, 2},
      {"staged bytes one below the budget: the next attachment is read",
       {.input = {{{audio("a.wav", 4), audio("b.wav", 5), link("https://example.com/a")}, std::nullopt}},
        .maxTotalBytes = 10},
       {summary(3, "public.audio public.audio public.url", 0)}, {"complete"}, {openApp},
       {"file a.wav 4", "file b.wav 5", "url https://example.com/a"}, 3},
      {"staging meets a full disk: the share fails, nothing written, the link after it not read",
       {.input = {{{audio("a.wav", 4), link("https://example.com/a")}, "comment"}}, .diskFull = true},
       {summary(2, "public.audio public.url", 1), nothingUsable}, {cancelled}, {}, {}, 1},
      {"writing fails after a file was staged: nothing left, staging gone",
       {.input = {{{audio("a.wav", 4)}, std::nullopt}}, .inboxUnwritable = true},
       {summary(1, "public.audio", 0), nothingUsable}, {cancelled}, {}, {}, 1},
      {"neither the application nor the system's handler opens: request discarded, cancel",
       {.input = {{{link("https://example.com/a")}, std::nullopt}}, .appOpens = false, .systemOpens = false},
       {summary(1, "public.url", 0), notOpened}, {cancelled}, {openApp, "openURL"}, {}, 1},
      {"the application fails, the system's handler opens: complete",
       {.input = {{{link("https://example.com/a")}, std::nullopt}}, .appOpens = false},
       {summary(1, "public.url", 0)}, {"complete"}, {openApp, "openURL"}, {"url https://example.com/a"}, 1},
      {"bundle not inside an application bundle: the system's handler only",
       {.input = {{{link("https://example.com/a")}, std::nullopt}},
        .bundle = "/Apps/Orvane/Contents/PlugIns/Share.appex"},
       {summary(1, "public.url", 0)}, {"complete"}, {"openURL"}, {"url https://example.com/a"}, 1},
      {"bundle not inside an application bundle, no handler: request discarded, cancel",
       {.input = {{{link("https://example.com/a")}, std::nullopt}}, .bundle = "/usr/bin", .systemOpens = false},
       {summary(1, "public.url", 0), notOpened}, {cancelled}, {"openURL"}, {}, 1},
      {"the account record cannot be read: no request of the empty epoch, nothing read, cancel",
       {.input = {{{link("https://example.com/a")}, "comment"}}, .recordReadFails = true},
       {summary(1, "public.url", 1), nothingUsable}, {cancelled}, {}, {}, 0},
      {"no staging folder can be made: nothing read, cancel",
       {.input = {{{link("https://example.com/a")}, "comment"}}, .stagingFails = true},
       {summary(1, "public.url", 1), nothingUsable}, {cancelled}, {}, {}, 0},
      {"no thread for the background task: nothing read, staging folder gone, cancel",
       {.input = {{{link("https://example.com/a")}, "comment"}}, .detachFails = true},
       {summary(1, "public.url", 1), nothingUsable}, {cancelled}, {}, {}, 0},
  };
  for (const Row& row : rows) expectOutcome(row);
}

// The host asks the share to cancel (a signal). Until the link is being
// opened the share stops after the call it is in, leaves nothing in the
// inbox or the temporary folder, and cancels; from then on it completes.
TEST(ShareViewControllerTest, CancelledShares) {
  // Three attachments, so that a cancel during the first read leaves two whose reading would show
  // in providersRead.
  const std::vector<Offer> three = {audio("a.wav", 4), audio("b.wav", 5), link("https://example.com/a")};
  const std::string threeTypes = "public.audio public.audio public.url";
  const std::vector<Row> rows = {
      {"before the share runs: nothing read",
       {.input = {{three, "comment"}}, .cancelAt = CancelAt::beforeTheShareRuns},
       {summary(3, threeTypes, 1), cancelledByHost}, {cancelled}, {}, {}, 0},
      {"while the first of three attachments is read: it is staged, no other is read, nothing written",
       {.input = {{three, "comment"}}, .cancelAt = CancelAt::whileTheFirstAttachmentIsRead},
       {summary(3, threeTypes, 1), cancelledByHost}, {cancelled}, {}, {}, 1},
      {"after writing, before the link is opened: the request is discarded",
       {.input = {{three, std::nullopt}}, .cancelAt = CancelAt::afterWriting},
       {summary(3, threeTypes, 0), cancelledByHost}, {cancelled}, {}, {}, 3},
      {"while the link is being opened: changes nothing",
       {.input = {{three, std::nullopt}}, .cancelAt = CancelAt::whileOpening},
       {summary(3, threeTypes, 0)}, {"complete"}, {openApp}, {"file a.wav 4", "file b.wav 5",
                                                              "url https://example.com/a"}, 3},
      {"while the application fails to open: its request is still discarded, cancel once",
       {.input = {{three, std::nullopt}}, .appOpens = false, .systemOpens = false,
        .cancelAt = CancelAt::whileOpening},
       {summary(3, threeTypes, 0), notOpened}, {cancelled}, {openApp, "openURL"}, {}, 3},
  };
  // In the last row the hook asks for the cancel twice, once in each opening call, and the context
  // must still receive a single cancel.
  for (const Row& row : rows) expectOutcome(row);
}

// A share first removes the staging folders no running share holds, and no
// other entry of the temporary folder.
TEST(ShareViewControllerTest, RemovesTheStagingFoldersOfSharesThatNoLongerRun) {
  ShareFixture fixture({.input = {{{link("https://example.com/a")}, std::nullopt}}});
  const std::string temporary = "data/" + std::string(config::appGroup) + "/tmp/orvane-share/";
  // Written before run() and held by no lock, like the folder of a share that was killed. Its name
  // differs from the third folder's only in letter case: the capital form is removed, the
  // lower-case one stays.
  fixture.dir.write(temporary + "1F0E4C1A-7A5B-4C2B-9D6E-3F2A1B0C9D8E/5e1c/song.mp3", "left by a killed share");
  fixture.dir.write(temporary + "ShareSnapshots/keep", "a claimed copy");
  fixture.dir.write(temporary + "1f0e4c1a-7a5b-4c2b-9d6e-3f2a1b0c9d8e/keep", "not a staging folder's name");
  fixture.run();
  EXPECT_EQ(fixture.context->sent, std::vector<std::string>{"complete"});
  // The tree lists folders with a slash at the end and files with their size: "not a staging
  // folder's name" has 27 bytes and "a claimed copy" 14. This share's own staging folder must be
  // missing from it as well.
  EXPECT_EQ(fixture.dir.tree(temporary), (std::vector<std::string>{"1f0e4c1a-7a5b-4c2b-9d6e-3f2a1b0c9d8e/",
                                                                   "1f0e4c1a-7a5b-4c2b-9d6e-3f2a1b0c9d8e/keep:27",
                                                                   "ShareSnapshots/", "ShareSnapshots/keep:14"}));
}

TEST(ShareViewControllerTest, OpensTheLinkOfTheWrittenRequest) {
  // The application is made to fail so that both ways of opening are used. The share still
  // completes, so its request stays pending and its id can be read from the folder.
  ShareFixture fixture({.input = {{{link("https://example.com/a")}, std::nullopt}}, .appOpens = false});
  fixture.run();
  const fs::path pending = fixture.dir / "data" / config::appGroup / "ShareInbox/pending";
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(pending)) ids.push_back(entry.path().filename());
  ASSERT_EQ(ids.size(), 1u);
  const std::string link = std::string(config::linkScheme) + "://share/" + ids.front();
  // Two equal entries: one from openURLs() and one from openURL(), both with the id of the single
  // pending request.
  EXPECT_EQ(fixture.workspace->links, (std::vector<std::string>{link, link}));
}

TEST(ShareViewControllerTest, SheetIsTheSpinnerFrameAndThereIsNoNib) {
  // A share with no input. It is never started, since viewDidLoad() is not called, so this covers
  // only what the controller sets up beforehand.
  ShareFixture fixture({});
  EXPECT_EQ(fixture.controller->nibName(), std::nullopt);
  fixture.controller->loadView();
  EXPECT_EQ(fixture.sheets->frames, (std::vector<Rect>{{0, 0, 160, 80}}));
  EXPECT_NE(fixture.controller->view(), nullptr);
  EXPECT_EQ(fixture.controller->log().subsystem(), config::extensionId);
  EXPECT_EQ(fixture.controller->log().category(), "share");
}

TEST(ShareViewControllerTest, SummaryIsNotBuiltWhenInfoIsNotAccepted) {
  ShareFixture fixture({.input = {{{link("https://example.com/a")}, std::nullopt}}, .acceptsInfo = false});
  fixture.run();
  // The types would have been listed only for the summary, so a count of zero shows that the text
  // was not even put together, not merely dropped by the log.
  EXPECT_EQ(fixture.providers.front()->typeListings, 0);
  EXPECT_EQ(fixture.log->lines(), std::vector<std::string>{});
  EXPECT_EQ(fixture.context->sent, std::vector<std::string>{"complete"});
}

// The host may let go of the controller once viewDidLoad() returns: the
// share keeps it alive, reads off the main thread, and the controller (with
// its view) is released on the main thread when the share has ended.
TEST(ShareViewControllerTest, ShareOutlivesTheHostsReferenceAndReadsOffTheMainThread) {
  ShareFixture fixture({.input = {{{audio("a.wav", 3)}, std::nullopt}}});
  // A weak reference lets the test see when the controller goes without keeping it alive.
  std::weak_ptr<ShareViewController> controller = fixture.controller;
  fixture.controller->loadView();
  fixture.controller->viewDidLoad();
  // Drops the fixture's own reference, so whatever keeps the controller alive from here on belongs
  // to the share. This is also why run() is not used here.
  fixture.controller.reset();
  EXPECT_FALSE(controller.expired());
  ASSERT_TRUE(fixture.mainThread->drain());
  // drain() has destroyed each task it ran, and the detached task dropped its captures before it
  // counted as finished, so a controller still alive here would be held by something other than a
  // task.
  EXPECT_TRUE(controller.expired());
  // The id was written by the sheet's destructor, so it names the thread that let go of the view.
  // A last reference dropped by the background task would show that thread here.
  EXPECT_EQ(fixture.sheets->releasedOn, std::this_thread::get_id());
  EXPECT_EQ(fixture.context->sent, std::vector<std::string>{"complete"});
  EXPECT_NE(fixture.providers.front()->loadThread, std::this_thread::get_id());
  EXPECT_EQ(fixture.request(), std::vector<std::string>{"file a.wav 3"});
}

}  // namespace
}  // namespace orvane
