#include "ItemProviders.hpp"

#include "MimeTypeSystem.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::host {
namespace {

// One thread per provider that runs the provider's completion handlers in
// the order the loads were started. The thread starts with the first load.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs the handlers already queued, then ends the thread. A provider whose
  // last owner was one of its own handlers cannot join itself: the thread is
  // detached and finishes on the shared queue.
  ~Worker() {
    {
      const std::lock_guard lock(queue_->mutex);
      // Set under the lock so that the worker cannot test its wait condition, miss this change and
      // then sleep through the notification.
      queue_->stopping = true;
    }
    queue_->changed.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Throws ShareInbox::MachineFault when no thread can be started (a limit
  // of threads or memory): the attachment was never read, and the share must
  // fail rather than go on without it.
  void post(std::function<void()> task) {
    {
      const std::lock_guard lock(queue_->mutex);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread(run, queue_);
        } catch (const std::system_error& error) {
          throw ShareInbox::MachineFault(error.code().value(), "no thread for an item provider");
        }
      }
      queue_->tasks.push_back(std::move(task));
    }
    queue_->changed.notify_one();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };

  // The thread holds its own shared_ptr to the queue, so the mutex and the remaining tasks outlive
  // a Worker that had to detach.
  static void run(const std::shared_ptr<Queue>& queue) {
    for (;;) {
      // Declared outside the locked block so that its captures are destroyed without the lock.
      // They may hold the last owner of the provider, whose ~Worker() locks this same mutex.
      std::function<void()> task;
      {
        std::unique_lock lock(queue->mutex);
        queue->changed.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
        // Stopping alone does not end the loop. With two tasks left, two passes run them and the
        // third finds the queue empty and returns.
        if (queue->tasks.empty()) return;
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
      // Runs unlocked, so a handler may start another load on the same provider. A handler must
      // not throw: an exception leaving this thread's function ends the process.
      task();
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

// What a provider offers under one type identifier.
struct Offer {
  UTType type;
  ItemProvider::Item item;
};

// A provider of fixed offers: loadItem() delivers the item of the first offer
// whose type conforms to the requested one; loadFileRepresentation() the file
// when one of its types conforms.
class FixedProvider final : public ItemProvider {
 public:
  FixedProvider(std::vector<Offer> offers, std::vector<UTType> fileTypes, std::optional<Url> file,
                std::optional<std::string> suggestedName, const TypeSystem& types = MimeTypeSystem::shared())
      : offers_(std::move(offers)),
        fileTypes_(std::move(fileTypes)),
        file_(std::move(file)),
        suggestedName_(std::move(suggestedName)),
        types_(types) {}

  std::vector<std::string> registeredTypeIdentifiers() const override {
    std::vector<std::string> identifiers;
    for (const Offer& offer : offers_) identifiers.push_back(offer.type.identifier());
    return identifiers;
  }

  bool hasItemConformingTo(std::string_view typeIdentifier) const noexcept override {
    // Building the string and the type can throw, which this noexcept method may not let out; such
    // a failure is reported as no match.
    try {
      return offerFor(UTType{std::string(typeIdentifier)}) != nullptr;
    } catch (...) {
      return false;
    }
  }

  void loadItem(std::string_view typeIdentifier, ItemHandler handler) const override {
    const Offer* offer = offerFor(UTType{std::string(typeIdentifier)});
    // The task gets its own copy and refers to nothing in the provider, which may be gone by the
    // time a detached worker reaches it.
    Item item = offer ? offer->item : Item{};
    std::optional<Error> error;
    if (!offer) error = Error{Error::unavailableCoercion, "no item of type " + std::string(typeIdentifier)};
    worker_.post([handler = std::move(handler), item = std::move(item), error = std::move(error)] {
      handler(item, error);
    });
  }

  void loadFileRepresentation(std::string_view typeIdentifier, FileHandler handler) const override {
    std::optional<Url> file;
    std::optional<Error> error;
    // Exactly one of file and error ends up set, because hasFileOf() is true only when file_ holds
    // a URL.
    if (hasFileOf(UTType{std::string(typeIdentifier)})) {
      file = file_;
    } else {
      error = Error{Error::itemUnavailable, "no file of type " + std::string(typeIdentifier)};
    }
    worker_.post([handler = std::move(handler), file = std::move(file), error = std::move(error)] {
      handler(file, error);
    });
  }

  std::optional<std::string> suggestedName() const override { return suggestedName_; }

  const TypeSystem& typeSystem() const noexcept override { return types_; }

 private:
  // The first match wins, so the order of the offers decides when several conform. The pointer
  // leads into offers_ and is valid as long as the provider.
  const Offer* offerFor(const UTType& type) const noexcept {
    for (const Offer& offer : offers_) {
      if (typeSystem().conforms(offer.type, type)) return &offer;
    }
    return nullptr;
  }

  bool hasFileOf(const UTType& type) const noexcept {
    if (!file_) return false;
    for (const UTType& fileType : fileTypes_) {
      if (typeSystem().conforms(fileType, type)) return true;
    }
    return false;
  }

  const std::vector<Offer> offers_;
  const std::vector<UTType> fileTypes_;
  const std::optional<Url> file_;
  const std::optional<std::string> suggestedName_;
  // Held by reference, so the type system must outlive the provider; the factories pass the shared
  // one or function-local statics.
  const TypeSystem& types_;
  // Declared last and so destroyed first: unless that happens on the worker's own thread, the
  // queued handlers finish while the other members still exist. Mutable because the const load
  // methods post to it.
  mutable Worker worker_;
};

// The types of a location nothing can be read from: the declared hierarchy
// of links alone, and no file-name extension names a type.
class NoContentTypes final : public TypeSystem {
 public:
  bool conforms(const UTType& type, const UTType& other) const noexcept override {
    // Works one way only: an offer of fileURL() answers a request for url(), but an offer of url()
    // does not answer one for fileURL().
    return type == other || (type == UTType::fileURL() && other == UTType::url());
  }
  std::optional<UTType> typeForFilenameExtension(std::string_view, const UTType&) const noexcept override {
    return std::nullopt;
  }
};

// The content types of the database without the names of files: what the
// location of a target says it is, and nothing its name suggests.
class ContentTypesOnly final : public TypeSystem {
 public:
  bool conforms(const UTType& type, const UTType& other) const noexcept override {
    return MimeTypeSystem::shared().conforms(type, other);
  }
  std::optional<UTType> typeForFilenameExtension(std::string_view, const UTType&) const noexcept override {
    return std::nullopt;
  }
};

// Decides whether a factory adds a file representation. For other types file_ stays empty, and
// loadFileRepresentation() delivers itemUnavailable.
bool isMedia(const UTType& type) {
  const TypeSystem& types = MimeTypeSystem::shared();
  return types.conforms(type, UTType::audio()) || types.conforms(type, UTType::movie());
}

}  // namespace

std::shared_ptr<const ItemProvider> fileItemProvider(const Url& file) {
  const std::string name = file.lastPathComponent();
  UTType content{MimeTypeSystem::shared().contentTypeForFile(file.path(), name)};
  std::vector<UTType> fileTypes;
  std::optional<Url> representation;
  if (isMedia(content)) {
    fileTypes.push_back(content);
    representation = file;
  }
  std::vector<Offer> offers{{content, ItemProvider::Item{file}}, {UTType::fileURL(), ItemProvider::Item{file}}};
  return std::make_shared<FixedProvider>(std::move(offers), std::move(fileTypes), std::move(representation),
                                         name.empty() ? std::nullopt : std::optional<std::string>(name));
}

std::shared_ptr<const ItemProvider> unreadableLocationItemProvider(const std::string& displayName) {
  static const NoContentTypes noTypes;
  // The name becomes the whole path, so "a.txt" gives the file URL of "/a.txt". A "/" in it would
  // leave only the part after the slash as the last component.
  const Url nowhere = Url::fileUrl("/" + displayName);
  return std::make_shared<FixedProvider>(std::vector<Offer>{{UTType::fileURL(), ItemProvider::Item{nowhere}}},
                                         std::vector<UTType>{}, std::nullopt, std::nullopt, noTypes);
}

std::shared_ptr<const ItemProvider> targetFileItemProvider(const Url& target, const std::string& contentType,
                                                           const std::string& displayName) {
  static const ContentTypesOnly types;
  UTType content{contentType.empty() ? MimeTypeSystem::shared().contentTypeForFile(target.path(), displayName)
                                     : contentType};
  std::vector<UTType> fileTypes;
  std::optional<Url> representation;
  if (isMedia(content)) {
    fileTypes.push_back(content);
    representation = target;
  }
  // Two URLs with separate jobs: the offers carry this one, which only names the file, while the
  // media representation carries target, where the bytes are. "clip.mp4" loads as the URL of
  // "/clip.mp4".
  const Url named = Url::fileUrl("/" + displayName);
  std::vector<Offer> offers{{content, ItemProvider::Item{named}}, {UTType::fileURL(), ItemProvider::Item{named}}};
  return std::make_shared<FixedProvider>(std::move(offers), std::move(fileTypes), std::move(representation),
                                         displayName, types);
}

std::shared_ptr<const ItemProvider> urlItemProvider(const Url& url) {
  // A file URL given as a link gets this single offer, without the content type or file
  // representation that fileItemProvider() would add.
  const UTType& type = url.isFileUrl() ? UTType::fileURL() : UTType::url();
  return std::make_shared<FixedProvider>(std::vector<Offer>{{type, ItemProvider::Item{url}}}, std::vector<UTType>{},
                                         std::nullopt, std::nullopt);
}

std::shared_ptr<const ItemProvider> textItemProvider(std::string text) {
  // Repaired once, before it is stored, so repeated loads deliver the same well-formed string.
  std::vector<Offer> offers{{UTType::plainText(), ItemProvider::Item{text::repairedUtf8(text)}}};
  return std::make_shared<FixedProvider>(std::move(offers), std::vector<UTType>{}, std::nullopt, std::nullopt);
}

}  // namespace orvane::host
