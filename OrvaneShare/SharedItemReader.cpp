#include "SharedItemReader.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane {
namespace {

using Result = SharedItemReader::Result;

// A failure of the machine (a full disk, no descriptors, no memory) that a
// staging handler met: it fails the share instead of leaving one attachment
// out. Carried between the threads as a value, and thrown anew on the
// waiting one.
using MachineFailure = ShareInbox::MachineFault;

// The failure of the machine that the exception in flight is, if it is one.
std::optional<MachineFailure> machineFailure() noexcept { return MachineFailure::inFlight(); }

// The value one completion handler hands to the thread waiting for it, or
// the failure of the machine it met. Only the first taker may deliver, so a
// handler called twice, or called after its load was given up, changes
// nothing.
template <class T>
class OneShot {
 public:
  bool take() noexcept { return !taken_.exchange(true); }

  void deliver(T value, std::optional<MachineFailure> failure = std::nullopt) noexcept {
    {
      const std::lock_guard lock(mutex_);
      value_ = std::move(value);
      failure_ = std::move(failure);
      ready_ = true;
    }
    ready_changed_.notify_all();
  }

  // The delivered value; throws a delivered failure of the machine.
  T wait() {
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [this] { return ready_; });
    if (failure_) throw MachineFailure(*failure_);
    return std::move(value_);
  }

 private:
  std::atomic<bool> taken_{false};
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  T value_{};
  std::optional<MachineFailure> failure_;
};

// Shared by every copy of one completion handler. A handler that the provider
// drops without calling it resumes the waiting thread with nothing instead of
// leaving it blocked.
template <class T>
class Continuation {
 public:
  explicit Continuation(std::shared_ptr<OneShot<T>> shot) : shot_(std::move(shot)) {}
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;
  ~Continuation() {
    if (shot_->take()) shot_->deliver(T{});
  }

  // Runs `convert` and delivers its value, on the first call only; a
  // conversion that throws delivers nothing.
  template <class Convert>
  void resume(Convert&& convert) noexcept {
    if (!shot_->take()) return;
    T value{};
    try {
      value = std::forward<Convert>(convert)();
    } catch (...) {
      value = T{};
    }
    shot_->deliver(std::move(value));
  }

  // resume() for a conversion that stages: a failure of the machine it
  // meets is delivered, for the waiting thread to throw.
  template <class Convert>
  void resumeStaging(Convert&& convert) noexcept {
    if (!shot_->take()) return;
    T value{};
    std::optional<MachineFailure> failure;
    try {
      value = std::forward<Convert>(convert)();
    } catch (...) {
      failure = machineFailure();
    }
    shot_->deliver(std::move(value), std::move(failure));
  }

 private:
  std::shared_ptr<OneShot<T>> shot_;
};

// Starts a load with `start(continuation)` and blocks until its handler has
// delivered. When starting throws, a handler that has not run yet is disarmed
// so it can no longer stage anything once this returns; a start that failed
// for the machine (no thread, no memory) is thrown, since the attachment was
// never looked at. A failure of the machine that a staging handler delivered
// is thrown here too; nothing else is.
template <class T, class Start>
T awaitResult(Start&& start) {
  auto shot = std::make_shared<OneShot<T>>();
  try {
    std::forward<Start>(start)(std::make_shared<Continuation<T>>(shot));
  } catch (...) {
    // The handler a failed start dropped has already delivered nothing.
    if (std::optional<MachineFailure> failure = machineFailure()) {
      shot->take();
      throw *failure;
    }
    if (shot->take()) return T{};
  }
  return shot->wait();
}

// An empty text is no URL here: the platform's parsers give none for it.
std::optional<Url> parsedUrl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return Url::parse(text);
}

std::optional<Url> urlFrom(const ItemProvider::Item& item) {
  if (const auto* url = item.as<Url>()) return *url;
  // A URL's data representation is the UTF-8 of its text.
  if (const auto* data = item.as<ItemProvider::Item::Data>()) {
    if (!text::isValidUtf8(data->bytes)) return std::nullopt;
    return parsedUrl(data->bytes);
  }
  if (const auto* string = item.as<std::string>()) return parsedUrl(*string);
  return std::nullopt;
}

std::optional<std::string> textFrom(const ItemProvider::Item& item) {
  if (const auto* string = item.as<std::string>()) return *string;
  if (const auto* attributed = item.as<ItemProvider::Item::AttributedString>()) return attributed->string;
  if (const auto* data = item.as<ItemProvider::Item::Data>()) {
    if (!text::isValidUtf8(data->bytes)) return std::nullopt;
    return data->bytes;
  }
  return std::nullopt;
}

std::string stagedName(const std::optional<std::string>& name, const Url& temporary) {
  if (!name) return temporary.lastPathComponent();
  const std::string extension = temporary.pathExtension();
  if (extension.empty() || name->ends_with("." + extension)) return *name;
  return *name + "." + extension;
}

bool offers(const ItemProvider& provider, const UTType& type) noexcept {
  return provider.hasItemConformingTo(type.identifier());
}

std::optional<std::string> loadText(const ItemProvider& provider) {
  return awaitResult<std::optional<std::string>>([&](std::shared_ptr<Continuation<std::optional<std::string>>> next) {
    provider.loadItem(UTType::plainText().identifier(),
                      [next](ItemProvider::Item item, std::optional<ItemProvider::Error>) {
                        next->resume([&] { return textFrom(item); });
                      });
  });
}

// The name offered for staging media: the file's own name when the provider
// gives the file's location, its suggested name otherwise.
std::optional<std::string> mediaName(const ItemProvider& provider) {
  if (offers(provider, UTType::fileURL())) {
    const auto location = SharedItemReader::loadURL(provider, UTType::fileURL());
    if (location && location->isFileUrl()) return location->lastPathComponent();
  }
  return provider.suggestedName();
}

bool namesMedia(const TypeSystem& types, const Url& file) {
  const auto type = types.typeForFilenameExtension(file.pathExtension(), UTType::data());
  return type && (types.conforms(*type, UTType::audio()) || types.conforms(*type, UTType::movie()));
}

// A file on disk is passed by its location; writing copies it later under
// its own limits.
std::optional<Result> fileOnDisk(const ItemProvider& provider) {
  const auto location = SharedItemReader::loadURL(provider, UTType::fileURL());
  if (!location || !location->isFileUrl()) return std::nullopt;
  if (namesMedia(provider.typeSystem(), *location)) return Result{ShareInbox::Item::file(*location), 0};
  std::string name = location->lastPathComponent();
  if (name.empty()) return std::nullopt;
  return Result{ShareInbox::Item::unsupported(std::move(name)), 0};
}

std::optional<Result> link(const ItemProvider& provider) {
  const auto url = SharedItemReader::loadURL(provider, UTType::url());
  if (!url || url->isFileUrl()) return std::nullopt;
  return Result{ShareInbox::Item::url(*url), 0};
}

std::optional<Result> readItem(const ItemProvider& provider, const ShareInbox& inbox, const Url& staging,
                               std::int64_t budget) {
  for (const UTType* media : {&UTType::audio(), &UTType::movie()}) {
    if (!offers(provider, *media)) continue;
    if (auto staged = SharedItemReader::file(provider, *media, mediaName(provider), inbox, staging, budget)) {
      return staged;
    }
  }
  // A file-URL item decides the read on its own: what it is not, no other
  // representation may stand in for.
  if (offers(provider, UTType::fileURL())) return fileOnDisk(provider);
  if (offers(provider, UTType::url())) {
    if (auto url = link(provider)) return url;
  }
  if (offers(provider, UTType::plainText())) {
    if (auto text = loadText(provider)) return Result{ShareInbox::Item::text(std::move(*text)), 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Result> SharedItemReader::item(const Provider& from, const ShareInbox& inbox, const Url& staging,
                                             std::int64_t budget) {
  if (!from.value) return std::nullopt;
  try {
    return readItem(*from.value, inbox, staging, budget);
  } catch (...) {
    if (std::optional<MachineFailure> failure = machineFailure()) throw *failure;
    return std::nullopt;
  }
}

std::optional<Result> SharedItemReader::file(const ItemProvider& from, const UTType& type,
                                             const std::optional<std::string>& name, const ShareInbox& inbox,
                                             const Url& staging, std::int64_t budget) {
  return awaitResult<std::optional<Result>>([&](std::shared_ptr<Continuation<std::optional<Result>>> next) {
    // Staging happens inside the handler: the temporary file is gone once it
    // returns. The handler keeps its own copies in case it outlives the call.
    from.loadFileRepresentation(
        type.identifier(), [next, name, inbox, staging, budget](std::optional<Url> temporary,
                                                                 std::optional<ItemProvider::Error>) {
          next->resumeStaging([&]() -> std::optional<Result> {
            if (!temporary || !temporary->isFileUrl()) return std::nullopt;
            ShareInbox::StageOutcome outcome =
                inbox.stageWithReason(*temporary, stagedName(name, *temporary), staging, budget);
            if (outcome.fault) throw *outcome.fault;
            return std::move(outcome.staged);
          });
        });
  });
}

std::optional<Url> SharedItemReader::loadURL(const ItemProvider& provider, const UTType& type) {
  return awaitResult<std::optional<Url>>([&](std::shared_ptr<Continuation<std::optional<Url>>> next) {
    provider.loadItem(type.identifier(), [next](ItemProvider::Item item, std::optional<ItemProvider::Error>) {
      next->resume([&] { return urlFrom(item); });
    });
  });
}

}  // namespace orvane
