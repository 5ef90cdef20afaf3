#include "LockedStagingFolders.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::host {
namespace {

// A fresh UUID is never taken twice. A clean-up of another share may take a
// new folder in the moment before it is locked, so a start can be lost to
// each share starting then; several clean-ups running back to back lose
// about every other start. Starting over more often than this means
// something keeps removing new folders, and the share gives up.
constexpr int attemptsToHold = 64;

// True when `name` in `parent` (not followed when a link) is the directory
// open as `folder`; false too when that cannot be examined.
bool stillNamed(const SafeFolder& parent, const std::string& name, const SafeFolder& folder) noexcept {
  try {
    return parent.isSameEntry(name, folder.fd());
  } catch (...) {
    return false;
  }
}

class HeldStagingFolder final : public StagingFolder {
 public:
  HeldStagingFolder(Url url, std::shared_ptr<SafeFolder> parent, std::string name, std::shared_ptr<SafeFolder> folder)
      : url_(std::move(url)), parent_(std::move(parent)), name_(std::move(name)), folder_(std::move(folder)) {}

  const Url& url() const noexcept override { return url_; }

  void remove() const noexcept override {
    if (stillNamed(*parent_, name_, *folder_)) parent_->remove(name_);
  }

 private:
  Url url_;
  std::shared_ptr<SafeFolder> parent_;  // the temporary folder
  std::string name_;
  // Its open descriptor carries the lock; closing it releases the lock.
  std::shared_ptr<SafeFolder> folder_;
};

bool isStagingFolderName(const std::string& name) { return uuid::parse(name) == name; }

}  // namespace

std::shared_ptr<const StagingFolder> LockedStagingFolders::create(const Url& temporary) {
  try {
    const auto parent = SafeFolder::open(temporary, SafeFolder::Create::no);
    for (int attempt = 0; attempt < attemptsToHold; ++attempt) {
      const std::string name = uuid::randomString();
      // Until it is locked, a clean-up may take the new folder: before it is
      // opened (ENOENT here), or before the lock (the name is gone then, or,
      // in theory, names another entry, which is left alone).
      std::shared_ptr<SafeFolder> folder;
      try {
        folder = parent->makeFolder(name);
      } catch (const SafeFolder::Failure& failure) {
        if (failure.error() == ENOENT) continue;
        throw;
      }
      folder->lock();
      if (stillNamed(*parent, name, *folder)) {
        return std::make_shared<HeldStagingFolder>(temporary.appending(name, true), parent, name, std::move(folder));
      }
    }
  } catch (...) {
    // Any failure: no staging folder.
  }
  return nullptr;
}

void LockedStagingFolders::removeAbandoned(const Url& temporary, std::stop_token stop) noexcept {
  try {
    const auto parent = SafeFolder::open(temporary, SafeFolder::Create::no);
    for (const std::string& name : parent->entries()) {
      if (stop.stop_requested()) return;
      if (!isStagingFolderName(name)) continue;
      std::shared_ptr<SafeFolder> folder;
      try {
        folder = parent->folder(name, SafeFolder::Create::no);
      } catch (const SafeFolder::Failure&) {
        continue;
      }
      // The lock is released when `folder` closes, after the removal.
      try {
        if (!folder->tryLock()) continue;
      } catch (const SafeFolder::Failure&) {
        continue;
      }
      if (!stillNamed(*parent, name, *folder)) continue;
      parent->remove(name);
    }
  } catch (...) {
    // Best effort: whatever is left, a later share removes.
  }
}

}  // namespace orvane::host
