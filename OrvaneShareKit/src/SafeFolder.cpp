#include <OrvaneShareKit/SafeFolder.hpp>

#include <OrvaneShareKit/Platform/FileManager.hpp>

#include "Platform/Syscalls.hpp"
#include "UndoGuard.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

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
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = sys::write(fd, data, size);
    if (written <= 0) throw SafeFolder::Failure::system(written < 0 ? errno : EIO, Origin::target);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The names in the directory open on `fd`, listed through a duplicate so the
// folder's own descriptor stays open. Errors end the list early.
std::vector<std::string> listNames(int fd) noexcept {
  std::vector<std::string> names;
  int duplicate = sys::dup(fd);
  if (duplicate < 0) return names;
  DIR* stream = sys::fdopendir(duplicate);
  if (!stream) {
    sys::close(duplicate);
    return names;
  }
  // The duplicate shares its read position with every other duplicate.
  ::rewinddir(stream);
  try {
    while (struct dirent* entry = sys::readdir(stream)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    // Out of memory: the shorter list is the answer.
  }
  sys::closedir(stream);
  return names;
}

// True when the failed unlink of a name says it is a directory.
bool isDirectoryRefusal(int error) noexcept { return error == EISDIR || error == EPERM; }

// Removes the folder `name` of the directory `parent` with everything below
// it. Depth costs heap, not stack: each level is a frame of an explicit
// stack holding the level's descriptor and its remaining names. Levels are
// reached only by opening names downwards, never through "..", so a folder
// moved meanwhile takes nothing outside the tree with it. Running out of
// descriptors on a very deep tree leaves the part below standing.
void removeTree(int parent, std::string name) noexcept {
  struct Level {
    FileDescriptor folder;
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  try {
    std::vector<Level> levels;
    auto enter = [&levels](int at, std::string child) {
      int fd = sys::openat(at, child.c_str(), kFolderOpenFlags);
      if (fd < 0) return;
      FileDescriptor owner(fd);
      std::vector<std::string> names = listNames(fd);
      levels.push_back(Level{std::move(owner), std::move(child), std::move(names)});
    };
    enter(parent, std::move(name));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next < level.names.size()) {
        std::string child = std::move(level.names[level.next++]);
        const int at = level.folder.get();
        if (sys::unlinkat(at, child.c_str(), 0) != 0 && isDirectoryRefusal(errno)) enter(at, std::move(child));
        continue;
      }
      const int above = levels.size() > 1 ? levels[levels.size() - 2].folder.get() : parent;
      sys::unlinkat(above, level.name.c_str(), AT_REMOVEDIR);
      levels.pop_back();
    }
  } catch (...) {
    // Out of memory: what is left stays.
  }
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
      writeAll(target_, buffer_.get(), static_cast<std::size_t>(got));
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
      return origin_ == Origin::target;
    default:
      return false;
  }
}

std::shared_ptr<SafeFolder> SafeFolder::open(const Url& url, bool create) {
  if (create) FileManager::createDirectory(url);
  const std::string path = url.path();
  int fd = sys::open(path.c_str(), kFolderOpenFlags);
  if (fd < 0) throwErrno();
  return std::make_shared<SafeFolder>(FileDescriptor(fd));
}

std::shared_ptr<SafeFolder> SafeFolder::folder(std::string_view name, bool create) const {
  checkName(name);
  const std::string child(name);
  int fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
  int error = errno;
  if (fd < 0 && error == ENOENT && create) {
    // EEXIST: another process made it between our open and our mkdir.
    if (sys::mkdirat(fd_.get(), child.c_str(), kFolderMode) == 0 || (error = errno) == EEXIST) {
      fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
      error = errno;
    }
  }
  if (fd < 0) throw Failure::system(error);
  return std::make_shared<SafeFolder>(FileDescriptor(fd));
}

std::shared_ptr<SafeFolder> SafeFolder::makeFolder(std::string_view name) const {
  checkName(name);
  const std::string child(name);
  if (sys::mkdirat(fd_.get(), child.c_str(), kFolderMode) != 0) throwErrno();
  int fd = sys::openat(fd_.get(), child.c_str(), kFolderOpenFlags);
  if (fd < 0) throwErrno();
  return std::make_shared<SafeFolder>(FileDescriptor(fd));
}

SafeFolder::OpenedFile SafeFolder::openFile(std::string_view name, std::int64_t maxBytes) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileReadFlags);
  if (fd < 0) throwErrno();
  FileDescriptor owner(fd);
  const std::int64_t size = regularFileSize(fd);
  if (size > maxBytes) throw Failure::tooLarge(size);
  return OpenedFile{std::move(owner), size};
}

void SafeFolder::writeFile(std::string_view name, std::string_view contents) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(Origin::target);
  FileDescriptor owner(fd);
  writeAll(fd, contents.data(), contents.size());
}

std::int64_t SafeFolder::cloneFile(int source, std::string_view name, std::int64_t maxBytes) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(Origin::target);
  FileDescriptor target(fd);
  if (sys::clone(fd, source) != 0) {
    const int error = errno;
    // The byte copy makes the name afresh; an empty file left here would
    // turn into an EEXIST, the item's fault.
    const bool removed = sys::unlinkat(fd_.get(), file.c_str(), 0) == 0;
    const int unlinkError = errno;
    target.reset();
    if (!cannotCloneHere(error)) throw Failure::system(error, cloneFailureOrigin(error));
    if (!removed) throw Failure::system(unlinkError, Origin::target);
    copyFile(source, file, maxBytes);
  }
  target.reset();
  auto discard = UndoGuard([&]() noexcept { remove(file); });
  std::int64_t size = 0;
  try {
    size = openFile(file, maxBytes).size;
  } catch (const Failure& failure) {
    // The new file is the target: failing to examine it is the target's fault.
    if (failure.kind() == Failure::Kind::system) throw Failure::system(failure.error(), Origin::target);
    throw;
  }
  discard.dismiss();
  return size;
}

void SafeFolder::copyFile(int source, const std::string& name, std::int64_t maxBytes) const {
  struct stat status {};
  if (sys::fstat(source, &status) != 0) throwErrno();
  int fd = sys::openat(fd_.get(), name.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(Origin::target);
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
  if (sys::renameat(fd_.get(), from.c_str(), destination.fd_.get(), to.c_str()) != 0) throwErrno();
}

std::vector<std::string> SafeFolder::entries() const noexcept { return listNames(fd_.get()); }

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

bool SafeFolder::isPrivate() const noexcept {
  struct stat status {};
  if (sys::fstat(fd_.get(), &status) != 0) return false;
  if (status.st_uid != ::geteuid()) return false;
  if (status.st_mode & S_IWOTH) return false;
  return !(status.st_mode & S_IWGRP) || status.st_gid == ::getegid();
}

void SafeFolder::checkName(std::string_view name) {
  if (!isValidName(name)) throw Failure::system(EINVAL);
}

std::int64_t SafeFolder::regularFileSize(int fd) {
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) throwErrno();
  if (!S_ISREG(status.st_mode)) throw Failure::notRegularFile();
  return static_cast<std::int64_t>(status.st_size);
}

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
