#include "FolderCalls.hpp"

#include "SystemCalls/Syscalls.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace orvane::folderCalls {
namespace {

// The removal of one tree (see removeTree).
//
// Depth costs heap, not stack: each level is an entry of an explicit stack
// with its name and its remaining names. Only the deepest kHeldLevels levels
// keep their descriptor open (fewer when the process runs out of
// descriptors); a level that let go of its descriptor first records which
// directory it is (device and inode). Going back up to such a level takes
// ".." of the level below, accepted only when it is that same directory;
// otherwise the level is reached again from the nearest level still held,
// downwards by the saved names, each step opened without following a link
// and checked to be the same directory. A level that can no longer be
// reached either way is given up with everything below it, so a level moved
// or swapped for a link meanwhile never leads the removal outside the tree.
class TreeRemoval {
 public:
  explicit TreeRemoval(int parent) noexcept : parent_(parent) {}

  void run(std::string name) {
    enter(parent_, std::move(name));
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        std::string child = std::move(level.names[level.next++]);
        const int at = level.folder.get();
        if (sys::unlinkat(at, child.c_str(), 0) != 0 && isDirectoryRefusal(errno)) enter(at, std::move(child));
        continue;
      }
      const int above = levels_.size() > 1 ? reachParent() : parent_;
      if (above < 0) {
        giveUpBelowNearestHeld();
        continue;
      }
      sys::unlinkat(above, levels_.back().name.c_str(), AT_REMOVEDIR);
      levels_.pop_back();
      held_.pop_back();
    }
  }

 private:
  // Enough for every tree the kit makes to be removed without reopening.
  static constexpr std::size_t kHeldLevels = 16;

  struct Level {
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
    FileDescriptor folder;    // closed while let go
    FileIdentity identity{};  // recorded when let go
  };

  // Runs `attempt` again as long as resources run out and a descriptor can
  // be let go.
  template <class Attempt>
  int openHolding(Attempt attempt) {
    for (;;) {
      const int fd = attempt();
      if (fd >= 0 || !outOfResources(errno) || !letGoOfOne()) return fd;
    }
  }

  // Opens and lists the child `name` of the directory `at` (the current
  // level's, or the parent's) and makes it the current level.
  // A folder that cannot be opened or listed (no descriptor left, no right
  // to read it) still goes when it is empty: rmdir needs neither.
  void enter(int at, std::string name) {
    FileDescriptor folder(openHolding([&] { return sys::openat(at, name.c_str(), kFolderOpenFlags); }));
    if (!folder) {
      if (errno != ENOENT) sys::unlinkat(at, name.c_str(), AT_REMOVEDIR);
      return;
    }
    std::vector<std::string> names;
    int error;
    while ((error = listNames(folder.get(), names)) != 0 && outOfResources(error) && letGoOfOne()) {
    }
    // A listing cut short still takes what it read.
    if (error != 0 && names.empty()) {
      sys::unlinkat(at, name.c_str(), AT_REMOVEDIR);
      return;
    }
    levels_.push_back(Level{std::move(name), std::move(names), 0, std::move(folder)});
    held_.push_back(levels_.size() - 1);
    if (held_.size() > kHeldLevels) letGoOfOne();
  }

  // Closes the descriptor of the deepest held level above the current one
  // (which stays held), after recording which directory it is.
  bool letGoOfOne() noexcept {
    if (held_.size() < 2) return false;
    Level& level = levels_[held_[held_.size() - 2]];
    const std::optional<FileIdentity> identity = identityOf(level.folder.get());
    if (!identity) return false;
    level.identity = *identity;
    level.folder.reset();
    held_.erase(held_.end() - 2);
    return true;
  }

  bool isSameDirectory(int fd, const Level& level) const noexcept {
    const std::optional<FileIdentity> identity = identityOf(fd);
    return identity && *identity == level.identity;
  }

  // The descriptor of the level above the current one, opened again if it
  // was let go; -1 when it cannot be reached as the same directory.
  int reachParent() {
    const std::size_t index = levels_.size() - 2;
    Level& up = levels_[index];
    if (up.folder) return up.folder.get();
    FileDescriptor folder(
        openHolding([&] { return sys::openat(levels_.back().folder.get(), "..", kFolderOpenFlags); }));
    if (folder && !isSameDirectory(folder.get(), up)) folder.reset();
    if (!folder) folder = walkDownTo(index);
    if (!folder) return -1;
    up.folder = std::move(folder);
    held_.insert(held_.end() - 1, index);
    return up.folder.get();
  }

  // Opens the let-go level `index` from the nearest held level above it by
  // the saved names, checking that each step is the directory it was.
  FileDescriptor walkDownTo(std::size_t index) {
    const bool fromParent = held_.size() < 2;
    const std::size_t first = fromParent ? 0 : held_[held_.size() - 2] + 1;
    FileDescriptor current;
    int at = fromParent ? parent_ : levels_[first - 1].folder.get();
    for (std::size_t step = first; step <= index; ++step) {
      FileDescriptor next(sys::openat(at, levels_[step].name.c_str(), kFolderOpenFlags));
      if (!next || !isSameDirectory(next.get(), levels_[step])) return FileDescriptor();
      current = std::move(next);
      at = current.get();
    }
    return current;
  }

  // Drops the current level and every let-go level above it up to the
  // nearest held one, which carries on; what they hold stays.
  void giveUpBelowNearestHeld() noexcept {
    held_.pop_back();
    levels_.resize(held_.empty() ? 0 : held_.back() + 1);
  }

  int parent_;
  std::vector<Level> levels_;
  std::vector<std::size_t> held_;  // indices of the levels holding a descriptor, in order
};

}  // namespace

void removeTree(int parent, std::string name) noexcept {
  try {
    TreeRemoval(parent).run(std::move(name));
  } catch (...) {
    // Out of memory: what is left stays.
  }
}

}  // namespace orvane::folderCalls
