#include <OrvaneShareKit/SafeFolder.hpp>

#include "Platform/Syscalls.hpp"
#include "UndoGuard.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orvane {
namespace {

constexpr int kFolderOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kFileReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kReadChunk = 1 << 16;

using Origin = SafeFolder::Failure::Origin;

[[noreturn]] void throwErrno(Origin origin = Origin::source) { throw SafeFolder::Failure::system(errno, origin); }

bool isValidName(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Writes every byte to the target or throws system(errno). A write that
// makes no progress without an error number is reported as EIO rather than
// as "error 0".
void writeAll(int fd, const char* data, std::size_t size, Origin origin) {
  while (size > 0) {
    ssize_t written = sys::write(fd, data, size);
    if (written <= 0) throw SafeFolder::Failure::system(written < 0 ? errno : EIO, origin);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Takes the file open on `fd` as far toward stable storage as `flush` says.
// A failure has `origin` (the target's, or the store's) and is never retried
// (see SafeFolder).
void settle(int fd, SafeFolder::Flush flush, Origin origin) {
  int result = 0;
  switch (flush) {
    case SafeFolder::Flush::none:
      return;
    case SafeFolder::Flush::writeBack:
      result = sys::syncFileRange(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      break;
    case SafeFolder::Flush::data:
      result = sys::fdatasync(fd);
      break;
  }
  if (result != 0) throw SafeFolder::Failure::system(errno, origin);
}

// The size of the regular file open on `fd`; a failed fstat has `origin`.
std::int64_t sizeAt(int fd, Origin origin) {
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) throwErrno(origin);
  if (!S_ISREG(status.st_mode)) throw SafeFolder::Failure::notRegularFile();
  return static_cast<std::int64_t>(status.st_size);
}

// Appends the names in the directory open on `fd` to `names`. The listing
// opens the directory afresh ("."), so it has a read position of its own and
// listings never disturb each other. Returns 0, or the errno of the open that
// failed (nothing listed); a read error ends the list early.
int listNames(int fd, std::vector<std::string>& names) noexcept {
  const int own = sys::openat(fd, ".", kFolderOpenFlags);
  if (own < 0) return errno;
  DIR* stream = sys::fdopendir(own);
  if (!stream) {
    const int error = errno;
    sys::close(own);
    return error;
  }
  try {
    while (struct dirent* entry = sys::readdir(stream)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    // Out of memory: the shorter list is the answer.
  }
  sys::closedir(stream);
  return 0;
}

// True when the failed unlink of a name says it is a directory.
bool isDirectoryRefusal(int error) noexcept { return error == EISDIR || error == EPERM; }

// The machine's resources ran out, whatever the path.
bool outOfResources(int error) noexcept { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Removes the folder `name` of the directory `parent` with everything below
// it, at any depth, holding a bounded number of descriptors.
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
    FileDescriptor folder;  // closed while let go
    dev_t device = 0;       // recorded when let go
    ino_t inode = 0;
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
  void enter(int at, std::string name) {
    FileDescriptor folder(openHolding([&] { return sys::openat(at, name.c_str(), kFolderOpenFlags); }));
    if (!folder) return;
    std::vector<std::string> names;
    int error;
    while ((error = listNames(folder.get(), names)) != 0 && outOfResources(error) && letGoOfOne()) {
    }
    if (error != 0) return;
    levels_.push_back(Level{std::move(name), std::move(names), 0, std::move(folder)});
    held_.push_back(levels_.size() - 1);
    if (held_.size() > kHeldLevels) letGoOfOne();
  }

  // Closes the descriptor of the deepest held level above the current one
  // (which stays held), after recording which directory it is.
  bool letGoOfOne() noexcept {
    if (held_.size() < 2) return false;
    Level& level = levels_[held_[held_.size() - 2]];
    struct stat status {};
    if (sys::fstat(level.folder.get(), &status) != 0) return false;
    level.device = status.st_dev;
    level.inode = status.st_ino;
    level.folder.reset();
    held_.erase(held_.end() - 2);
    return true;
  }

  bool isSameDirectory(int fd, const Level& level) const noexcept {
    struct stat status {};
    return sys::fstat(fd, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode;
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

void removeTree(int parent, std::string name) noexcept {
  try {
    TreeRemoval(parent).run(std::move(name));
  } catch (...) {
    // Out of memory: what is left stays.
  }
}

using Origin = SafeFolder::Failure::Origin;

// Others than the owner may write: anyone (o+w), or the folder's group when
// it is not the caller's primary group (user-private groups keep g+w).
bool othersMayWrite(const struct stat& status) noexcept {
  return (status.st_mode & S_IWOTH) || ((status.st_mode & S_IWGRP) && status.st_gid != ::getegid());
}

// Whose folder may be written into.
enum class Owner { anyone, caller };

// Makes the folder open on `fd` fit to be written into: one of the caller's
// that others may write is tightened to 0700 (a folder of an older install,
// or one made under a lax umask); one that another user owns is refused with
// EACCES when others may write it, since whoever owns it decides who reads
// what we put there, and always when only the caller's may be used.
// Its failures have `origin`.
void keepPrivate(int fd, Owner owner, Origin origin) {
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) throwErrno(origin);
  const bool lax = othersMayWrite(status);
  if (!lax && owner == Owner::anyone) return;
  if (status.st_uid != ::geteuid()) throw SafeFolder::Failure::system(EACCES, origin);
  if (lax && sys::fchmod(fd, kFolderMode) != 0) throwErrno(origin);
}

[[noreturn]] void throwCannotCreate(const std::string& path, int error) {
  throw std::filesystem::filesystem_error("cannot create the folder", path,
                                          std::error_code(error, std::generic_category()));
}

// Flushes the directory behind the O_PATH descriptor `level` (which cannot
// be flushed itself) after a level was made in it.
void flushLevel(int level, const std::string& path) {
  FileDescriptor folder(sys::openat(level, ".", kFolderOpenFlags));
  if (!folder || sys::fsync(folder.get()) != 0) throwCannotCreate(path, errno);
}

double seconds(const struct statx_timestamp& time) noexcept {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// A time of whole seconds may come from a file system that keeps no
// fractions (ext4 with small inodes), which cuts the moment down to its
// second: it stands for the end of that second, so it is never earlier than
// the moment it records.
double standIn(const struct statx_timestamp& time) noexcept {
  return seconds(time) + (time.tv_nsec == 0 ? 1.0 : 0.0);
}

// Errors of FICLONE that mean "this file system cannot clone here".
bool cannotCloneHere(int error) noexcept {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOSYS || error == ENOTTY;
}

// Whose fault a failed FICLONE is. A clone works within one file system
// only, the one the target is being made on, so its other errors (ENOSPC,
// EDQUOT, EIO, EPERM ...) are the target's; ETXTBSY alone names the source
// (a swap file).
Origin cloneFailureOrigin(int error) noexcept { return error == ETXTBSY ? Origin::source : Origin::target; }

// Errors of copy_file_range that mean "the kernel will not copy between
// these two files" (another file system, an old kernel, a file system
// without it); the buffer carries the rest of the copy.
bool kernelCannotCopy(int error) noexcept {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Errors of copy_file_range that could be the source's or the target's: the
// buffer carries the rest of the copy, and its separate read and write say
// whose fault it is. Every other error is the target's (ENOSPC, EDQUOT,
// EFBIG, EPERM ...).
bool kernelCopyIsAmbiguous(int error) noexcept { return error == EIO || error == ETXTBSY; }

// A file whose blocks hold less than its size has holes, as cp judges it.
// A size of 0 never has: files of /proc report 0 and read more.
bool looksSparse(const struct stat& status) noexcept {
  return status.st_size > 0 && static_cast<std::int64_t>(status.st_blocks) * 512 < status.st_size;
}

// The byte copy of one file into a new file: 1 MiB chunks at whole-MiB
// offsets of the source, the limit checked before each chunk is written, so
// the copy never holds more than the limit and a crossing always reports the
// offset at the end of the chunk that crossed (or the end of the source).
// The chunks wholly below the limit cannot cross it: the kernel copies them
// (copy_file_range, as many as it takes per call) while it accepts to, so the
// checks and their payloads do not depend on the kernel. Holes are skipped:
// a sparse source gives a sparse copy of the same size.
class ByteCopy {
 public:
  ByteCopy(int source, int target, std::int64_t maxBytes) noexcept
      : source_(source), target_(target), maxBytes_(maxBytes),
        belowLimit_(maxBytes > 0 ? maxBytes / chunk * chunk : 0) {}

  // Copies from offset 0 to the end of the source.
  void dense() { range(0, std::numeric_limits<std::int64_t>::max()); }

  // Copies only the data extents of a source of `size` bytes, sets the
  // copy's size (a trailing hole included), then copies what the source may
  // have gained meanwhile like dense().
  void sparse(std::int64_t size) {
    // What reading it chunk by chunk would report when the end is reached.
    if (size > maxBytes_) throw SafeFolder::Failure::tooLarge(std::min(size, belowLimit_ + chunk));
    std::int64_t offset = 0;
    while (offset < size) {
      const off_t data = sys::lseek(source_, static_cast<off_t>(offset), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // only a hole from here on
      if (data < 0) throwErrno(Origin::source);
      if (data >= size) break;
      const off_t hole = sys::lseek(source_, data, SEEK_HOLE);
      if (hole < 0) throwErrno(Origin::source);
      const std::int64_t end = std::min<std::int64_t>(hole, size);
      // A source that ends before its reported size (files of /sys) is
      // copied as far as it reads, like the dense copy.
      if (!range(data, end)) return;
      offset = end;
    }
    if (sys::ftruncate(target_, static_cast<off_t>(size)) != 0) throwErrno(Origin::target);
    range(size, std::numeric_limits<std::int64_t>::max());
  }

 private:
  static constexpr std::int64_t chunk = static_cast<std::int64_t>(kCopyChunk);

  // Copies [from, to) to the same offsets of the target. False when the
  // source ended before `to`.
  bool range(std::int64_t from, std::int64_t to) {
    if (from != position_) {
      if (sys::lseek(target_, static_cast<off_t>(from), SEEK_SET) < 0) throwErrno(Origin::target);
    }
    std::int64_t offset = from;
    bool ended = false;
    while (kernelCopies_ && offset < std::min(to, belowLimit_)) {
      auto in = static_cast<off_t>(offset);
      const auto count = static_cast<std::size_t>(std::min(to, belowLimit_) - offset);
      const ssize_t copied = sys::copyFileRange(source_, &in, target_, nullptr, count);
      if (copied == 0) {
        ended = true;
        break;
      }
      if (copied > 0) {
        offset += copied;
      } else if (kernelCannotCopy(errno) || kernelCopyIsAmbiguous(errno)) {
        kernelCopies_ = false;
      } else {
        throwErrno(Origin::target);
      }
    }
    while (!ended && offset < to) {
      // A refusal after a short kernel copy, or an extent starting inside a
      // chunk, leaves the offset inside a chunk: the read finishes that chunk.
      const std::int64_t count = std::min(chunk - offset % chunk, to - offset);
      const ssize_t got =
          sys::pread(source_, buffer(), static_cast<std::size_t>(count), static_cast<off_t>(offset));
      if (got < 0) throwErrno(Origin::source);
      if (got == 0) {
        ended = true;
        break;
      }
      offset += got;
      if (offset > maxBytes_) throw SafeFolder::Failure::tooLarge(offset);
      writeAll(target_, buffer_.get(), static_cast<std::size_t>(got), Origin::target);
    }
    position_ = offset;
    return !ended;
  }

  // One buffer for the whole copy, made only when needed, on the heap: 1 MiB
  // is too much for the stack of a provider's thread.
  char* buffer() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    return buffer_.get();
  }

  int source_;
  int target_;
  std::int64_t maxBytes_;
  std::int64_t belowLimit_;
  std::int64_t position_ = 0;  // the target's file position
  bool kernelCopies_ = true;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

SafeFolder::Failure::Failure(Kind kind, std::int64_t value, Origin origin) noexcept
    : kind_(kind), value_(value), origin_(kind == Kind::system ? origin : Origin::source) {
  switch (kind) {
    case Kind::system:
      if (const char* description = ::strerrordesc_np(static_cast<int>(value))) {
        std::snprintf(text_, sizeof text_, "system error %d (%s)", static_cast<int>(value), description);
      } else {
        std::snprintf(text_, sizeof text_, "system error %d", static_cast<int>(value));
      }
      break;
    case Kind::tooLarge:
      std::snprintf(text_, sizeof text_, "too large: %lld bytes", static_cast<long long>(value));
      break;
    case Kind::notRegularFile:
      std::snprintf(text_, sizeof text_, "not a regular file");
      break;
  }
}

const char* SafeFolder::Failure::what() const noexcept { return text_; }

bool SafeFolder::Failure::machineFault() const noexcept {
  if (kind_ != Kind::system) return false;
  switch (error()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
      return true;
    case EIO:
    case EACCES:
    case EPERM:
    case ENOENT:
      return origin_ != Origin::source;
    default:
      return origin_ == Origin::store;
  }
}

namespace {

// open() of `url`, and with `create` its checks for writing against `owner`;
// the folder and its failures have `origin`.
std::shared_ptr<SafeFolder> openAt(const Url& url, bool create, Owner owner, Origin origin) {
  const std::string path = url.path();
  int fd = sys::open(path.c_str(), kFolderOpenFlags);
  if (fd < 0 && create && !outOfResources(errno)) {
    // Making the path mends what stopped the open (a missing level) or tells
    // why (a file in the way, a level that may not be searched).
    SafeFolder::createDirectory(url);
    fd = sys::open(path.c_str(), kFolderOpenFlags);
  }
  if (fd < 0) throw SafeFolder::Failure::system(errno, origin);
  FileDescriptor folder(fd);
  if (create) keepPrivate(fd, owner, origin);
  return std::make_shared<SafeFolder>(std::move(folder), origin);
}

}  // namespace

std::shared_ptr<SafeFolder> SafeFolder::open(const Url& url, bool create) {
  return openAt(url, create, Owner::anyone, create ? Origin::target : Origin::source);
}

std::shared_ptr<SafeFolder> SafeFolder::openPrivate(const Url& url) {
  return openAt(url, true, Owner::caller, Origin::target);
}

std::shared_ptr<SafeFolder> SafeFolder::openStore(const Url& url, bool create) {
  return openAt(url, create, Owner::anyone, Origin::store);
}

Origin SafeFolder::readOrigin() const noexcept { return origin_ == Origin::store ? Origin::store : Origin::source; }

Origin SafeFolder::writeOrigin() const noexcept { return origin_ == Origin::store ? Origin::store : Origin::target; }

void SafeFolder::createDirectory(const Url& url) {
  const std::string path = url.path();
  // O_PATH: passing through a level needs only the right to search it.
  constexpr int kLevelFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  FileDescriptor level(sys::open(path.c_str(), kLevelFlags));
  if (level) return;
  if (errno != ENOENT) throwCannotCreate(path, errno);
  level = FileDescriptor(sys::open(path.starts_with('/') ? "/" : ".", kLevelFlags));
  if (!level) throwCannotCreate(path, errno);
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // Earlier levels are followed like any path lookup follows them.
    int fd = sys::openat(level.get(), name.c_str(), kLevelFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST: another process made it between our open and our mkdir, and
      // may not have flushed it yet.
      if (sys::mkdirat(level.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) throwCannotCreate(path, errno);
      flushLevel(level.get(), path);
      fd = sys::openat(level.get(), name.c_str(), kLevelFlags);
    }
    if (fd < 0) throwCannotCreate(path, errno);
    level.reset(fd);
  }
}

void SafeFolder::removeItem(const Url& item) noexcept {
  try {
    // Split the decoded path, the one the kernel sees, so that an encoded
    // "/" in the last component cannot name another entry.
    if (!item.isFileUrl()) return;
    const std::string path = item.path();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string name = path.substr(slash + 1);
    if (name.empty()) return;
    open(Url::fileUrl(path.substr(0, slash), true), false)->remove(name);
  } catch (...) {
    // Best effort: what cannot be removed stays.
  }
}

std::shared_ptr<SafeFolder> SafeFolder::folder(std::string_view name, bool create) const {
  checkName(name);
  const std::string child(name);
  const Origin origin = create ? writeOrigin() : readOrigin();
  int fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
  int error = errno;
  bool made = false;
  if (fd < 0 && error == ENOENT && create) {
    // EEXIST: another process made it between our open and our mkdir.
    made = sys::mkdirat(fd_.get(), child.c_str(), kFolderMode) == 0;
    if (made || (error = errno) == EEXIST) {
      fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
      error = errno;
    }
  }
  if (fd < 0) throw Failure::system(error, origin);
  FileDescriptor owner(fd);
  // A folder we just made is ours and 0700 already.
  if (create && !made) keepPrivate(fd, Owner::anyone, origin);
  return std::make_shared<SafeFolder>(std::move(owner), origin);
}

std::shared_ptr<SafeFolder> SafeFolder::durableFolder(std::string_view name) const {
  checkName(name);
  const std::string child(name);
  const int fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
  if (fd >= 0) {
    FileDescriptor existing(fd);
    keepPrivate(fd, Owner::anyone, writeOrigin());
    return std::make_shared<SafeFolder>(std::move(existing), writeOrigin());
  }
  if (errno != ENOENT) throwErrno(writeOrigin());
  std::shared_ptr<SafeFolder> made = folder(name, true);
  flush();
  return made;
}

void SafeFolder::createFolder(std::string_view name) const {
  checkName(name);
  const std::string child(name);
  if (sys::mkdirat(fd_.get(), child.c_str(), kFolderMode) != 0) throwErrno(writeOrigin());
}

std::shared_ptr<SafeFolder> SafeFolder::makeFolder(std::string_view name) const {
  createFolder(name);
  const std::string child(name);
  int fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
  if (fd < 0) throwErrno(writeOrigin());
  return std::make_shared<SafeFolder>(FileDescriptor(fd), writeOrigin());
}

SafeFolder::OpenedFile SafeFolder::openFile(std::string_view name, std::int64_t maxBytes) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileReadFlags);
  if (fd < 0) throwErrno(readOrigin());
  FileDescriptor owner(fd);
  const std::int64_t size = sizeAt(fd, readOrigin());
  if (size > maxBytes) throw Failure::tooLarge(size);
  return OpenedFile{std::move(owner), size};
}

std::string SafeFolder::readFile(std::string_view name, std::int64_t maxBytes) const {
  checkName(name);
  const std::string file(name);
  FileDescriptor fd(sys::openat(fd_.get(), file.c_str(), kFileReadFlags));
  if (!fd) throwErrno(readOrigin());
  // Each read asks for one byte more than the limit allows, at most a chunk,
  // so a file one byte over the limit is seen without reading further. Only
  // a read that returns 0 ends the file: FUSE file systems and network
  // mounts may return less than asked before the end. pread refuses a FIFO
  // (ESPIPE) and a folder (EISDIR), so nothing else is read as a file.
  const std::int64_t limit = std::max<std::int64_t>(maxBytes, 0);
  const std::size_t chunk =
      limit < static_cast<std::int64_t>(kReadChunk) ? static_cast<std::size_t>(limit) + 1 : kReadChunk;
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  std::string bytes;
  for (;;) {
    const ssize_t got = sys::pread(fd.get(), buffer.get(), chunk, static_cast<off_t>(bytes.size()));
    if (got < 0) throwErrno(readOrigin());
    if (got == 0) return bytes;
    const std::int64_t total = static_cast<std::int64_t>(bytes.size()) + got;
    if (total > limit) throw Failure::tooLarge(total);
    bytes.append(buffer.get(), static_cast<std::size_t>(got));
  }
}

void SafeFolder::writeFile(std::string_view name, std::string_view contents, Flush flush) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(writeOrigin());
  FileDescriptor owner(fd);
  writeAll(fd, contents.data(), contents.size(), writeOrigin());
  settle(fd, flush, writeOrigin());
}

void SafeFolder::flushFile(std::string_view name, Flush flush) const {
  if (flush == Flush::none) return;
  checkName(name);
  const std::string file(name);
  FileDescriptor fd(sys::openat(fd_.get(), file.c_str(), kFileReadFlags));
  if (!fd) throwErrno(writeOrigin());
  settle(fd.get(), flush, writeOrigin());
}

void SafeFolder::flush() const {
  if (sys::fsync(fd_.get()) != 0) throwErrno(writeOrigin());
}

std::int64_t SafeFolder::cloneFile(int source, std::string_view name, std::int64_t maxBytes, Flush flush) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(writeOrigin());
  FileDescriptor target(fd);
  if (sys::clone(fd, source) != 0) {
    const int error = errno;
    // The byte copy makes the name afresh; an empty file left here would
    // turn into an EEXIST, the item's fault.
    const bool removed = sys::unlinkat(fd_.get(), file.c_str(), 0) == 0;
    const int unlinkError = errno;
    target.reset();
    if (!cannotCloneHere(error)) throw Failure::system(error, cloneFailureOrigin(error));
    if (!removed) throw Failure::system(unlinkError, writeOrigin());
    copyFile(source, file, maxBytes);
  }
  target.reset();
  auto discard = UndoGuard([&]() noexcept { remove(file); });
  std::int64_t size = 0;
  try {
    const OpenedFile copy = openFile(file, maxBytes);
    size = copy.size;
    settle(copy.fd.get(), flush, writeOrigin());
  } catch (const Failure& failure) {
    // The new file is the target: failing to examine it is the target's fault.
    if (failure.kind() == Failure::Kind::system) throw Failure::system(failure.error(), writeOrigin());
    throw;
  }
  discard.dismiss();
  return size;
}

void SafeFolder::copyFile(int source, const std::string& name, std::int64_t maxBytes) const {
  struct stat status {};
  if (sys::fstat(source, &status) != 0) throwErrno();
  int fd = sys::openat(fd_.get(), name.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(writeOrigin());
  FileDescriptor target(fd);
  auto discard = UndoGuard([&]() noexcept {
    sys::unlinkat(fd_.get(), name.c_str(), 0);
    target.reset();
  });
  ByteCopy copy(source, fd, maxBytes);
  if (looksSparse(status)) {
    copy.sparse(static_cast<std::int64_t>(status.st_size));
  } else {
    copy.dense();
  }
  discard.dismiss();
}

void SafeFolder::remove(std::string_view name) const noexcept {
  if (!isValidName(name)) return;
  try {
    std::string entry(name);
    if (sys::unlinkat(fd_.get(), entry.c_str(), 0) == 0) return;
    if (isDirectoryRefusal(errno)) removeTree(fd_.get(), std::move(entry));
  } catch (...) {
    // Out of memory: nothing is removed.
  }
}

void SafeFolder::rename(std::string_view name, const SafeFolder& destination, std::string_view newName) const {
  checkName(name);
  checkName(newName);
  const std::string from(name);
  const std::string to(newName);
  if (sys::renameat(fd_.get(), from.c_str(), destination.fd_.get(), to.c_str()) != 0) {
    throwErrno(destination.writeOrigin());
  }
}

std::vector<std::string> SafeFolder::entries() const noexcept {
  std::vector<std::string> names;
  listNames(fd_.get(), names);
  return names;
}

bool SafeFolder::moveIn(const std::string& path, std::string_view name) const noexcept {
  // An embedded NUL would silently name another entry.
  if (name.find('\0') != std::string_view::npos) return false;
  try {
    const std::string entry(name);
    return sys::renameat(AT_FDCWD, path.c_str(), fd_.get(), entry.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

void SafeFolder::lock() const {
  if (sys::flock(fd_.get(), LOCK_EX) != 0) throwErrno(writeOrigin());
}

bool SafeFolder::tryLock() const {
  if (sys::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  throwErrno(writeOrigin());
}

bool SafeFolder::isSameEntry(std::string_view name, int fd) const {
  checkName(name);
  const std::string entry(name);
  struct statx named {};
  if (sys::statx(fd_.get(), entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &named) != 0) {
    if (errno == ENOENT) return false;
    throwErrno(writeOrigin());
  }
  struct stat held {};
  if (sys::fstat(fd, &held) != 0) throwErrno(writeOrigin());
  return makedev(named.stx_dev_major, named.stx_dev_minor) == held.st_dev && named.stx_ino == held.st_ino;
}

bool SafeFolder::isGone(std::string_view name) const noexcept {
  if (!isValidName(name)) return false;
  try {
    const std::string entry(name);
    struct statx status {};
    return sys::statx(fd_.get(), entry.c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) != 0 && errno == ENOENT;
  } catch (...) {
    return false;
  }
}

bool SafeFolder::removeEmptyFolder(std::string_view name) const noexcept {
  if (!isValidName(name)) return false;
  try {
    return sys::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) == 0;
  } catch (...) {
    return false;
  }
}

std::optional<double> SafeFolder::creationDate(std::string_view name) const noexcept {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    const std::string entry(name);
    struct statx status {};
    if (sys::statx(fd_.get(), entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_CTIME,
                   &status) != 0) {
      return std::nullopt;
    }
    if (status.stx_mask & STATX_BTIME) return seconds(status.stx_btime);
    // Both are never earlier than the creation: a late sweep, never an early one.
    if ((status.stx_mask & (STATX_MTIME | STATX_CTIME)) != (STATX_MTIME | STATX_CTIME)) return std::nullopt;
    return std::min(standIn(status.stx_mtime), standIn(status.stx_ctime));
  } catch (...) {
    return std::nullopt;
  }
}

void SafeFolder::checkName(std::string_view name) {
  if (!isValidName(name)) throw Failure::system(EINVAL);
}

std::int64_t SafeFolder::regularFileSize(int fd) { return sizeAt(fd, Origin::source); }

std::string SafeFolder::readAll(int fd, std::int64_t maxBytes) {
  std::string bytes;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  for (;;) {
    ssize_t got = sys::read(fd, buffer.get(), kReadChunk);
    if (got < 0) throwErrno();
    if (got == 0) return bytes;
    const std::int64_t total = static_cast<std::int64_t>(bytes.size()) + got;
    if (total > maxBytes) throw Failure::tooLarge(total);
    bytes.append(buffer.get(), static_cast<std::size_t>(got));
  }
}

}  // namespace orvane
