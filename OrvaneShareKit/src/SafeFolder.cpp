#include <OrvaneShareKit/SafeFolder.hpp>

#include "FolderCalls.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "UndoGuard.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orvane {
namespace folderCalls {

void throwErrno(Origin origin) { throw SafeFolder::Failure::system(errno, origin); }

void writeAll(int fd, const char* data, std::size_t size, Origin origin) {
  while (size > 0) {
    ssize_t written = sys::write(fd, data, size);
    if (written <= 0) throw SafeFolder::Failure::system(written < 0 ? errno : EIO, origin);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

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

std::optional<FileIdentity> identityOf(int fd) noexcept {
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

bool isSameFile(int a, int b) noexcept {
  const std::optional<FileIdentity> first = identityOf(a);
  if (!first) return false;
  const std::optional<FileIdentity> second = identityOf(b);
  return second && *first == *second;
}

int listNames(int fd, std::vector<std::string>& names) noexcept {
  names.clear();
  const int own = sys::openat(fd, ".", kFolderOpenFlags);
  if (own < 0) return errno;
  DIR* stream = sys::fdopendir(own);
  if (!stream) {
    const int error = errno;
    sys::close(own);
    return error;
  }
  int error = 0;
  try {
    for (;;) {
      errno = 0;
      const struct dirent* entry = sys::readdir(stream);
      if (!entry) {
        error = errno;
        break;
      }
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    error = ENOMEM;
  }
  sys::closedir(stream);
  return error;
}

}  // namespace folderCalls

using namespace folderCalls;

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kReadChunk = 1 << 16;

bool isValidName(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The size of the regular file open on `fd`; a failed fstat has `origin`.
std::int64_t sizeAt(int fd, Origin origin) {
  struct stat status {};
  if (sys::fstat(fd, &status) != 0) throwErrno(origin);
  if (!S_ISREG(status.st_mode)) throw SafeFolder::Failure::notRegularFile();
  return static_cast<std::int64_t>(status.st_size);
}

// Runs a reentrant account look-up (getpwuid_r, getgrgid_r) with a buffer
// that grows while it is too small; the record, or null when there is none
// or the look-up failed.
template <class Record, class LookUp>
Record* lookUp(Record& record, std::vector<char>& buffer, LookUp call) {
  for (;;) {
    Record* found = nullptr;
    const int error = call(&record, buffer.data(), buffer.size(), &found);
    if (error != ERANGE) return error == 0 ? found : nullptr;
    buffer.resize(buffer.size() * 2);
  }
}

// True when `gid` is the caller's user-private group: its primary group,
// named as the caller and listing no other member. A primary group that
// users share (one group for all, as directories often give) is not one.
// A failed look-up counts as shared.
bool isUserPrivateGroup(gid_t gid) noexcept {
  if (gid != ::getegid()) return false;
  try {
    std::vector<char> buffer(16384);
    struct passwd user {};
    const uid_t self = ::geteuid();
    if (!lookUp(user, buffer, [&](auto... out) { return ::getpwuid_r(self, out...); })) return false;
    const std::string name = user.pw_name;
    struct group group {};
    if (!lookUp(group, buffer, [&](auto... out) { return ::getgrgid_r(gid, out...); })) return false;
    if (name != group.gr_name) return false;
    for (char** member = group.gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (name != *member) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Others than the owner may write: anyone (o+w), or the folder's group (g+w)
// unless it is the caller's user-private group.
bool othersMayWrite(const struct stat& status) noexcept {
  return (status.st_mode & S_IWOTH) || ((status.st_mode & S_IWGRP) && !isUserPrivateGroup(status.st_gid));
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
// be flushed itself) after a level was made in it. A folder that its owner
// lets us search and write but not read cannot be opened to be flushed:
// that one is left to the file system's own commit.
void flushLevel(int level, const std::string& path) {
  FileDescriptor folder(sys::openat(level, ".", kFolderOpenFlags));
  if (!folder && errno == EACCES) return;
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

std::shared_ptr<SafeFolder> SafeFolder::open(const Url& url, Create create) {
  const bool making = create != Create::no;
  return openAt(url, making, Owner::anyone, making ? Origin::target : Origin::source);
}

std::shared_ptr<SafeFolder> SafeFolder::openPrivate(const Url& url) {
  return openAt(url, true, Owner::caller, Origin::target);
}

std::shared_ptr<SafeFolder> SafeFolder::openStore(const Url& url, Create create) {
  return openAt(url, create != Create::no, Owner::anyone, Origin::store);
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

namespace {

// The subfolder `child` of the directory open on `parent`, made (0700) when
// missing with `create`; `missing` tells whether it was (made here, or by
// another process between the look-up and the mkdir). Failures have `origin`.
std::shared_ptr<SafeFolder> openChild(int parent, const std::string& child, bool create, Origin origin,
                                      bool& missing) {
  int fd = sys::openat(parent, child.c_str(), kFolderOpenFlags);
  int error = errno;
  bool made = false;
  missing = fd < 0 && error == ENOENT;
  if (missing && create) {
    // EEXIST: another process made it between our open and our mkdir.
    made = sys::mkdirat(parent, child.c_str(), kFolderMode) == 0;
    if (made || (error = errno) == EEXIST) {
      fd = sys::openat(parent, child.c_str(), kFolderOpenFlags);
      error = errno;
    }
  }
  if (fd < 0) throw SafeFolder::Failure::system(error, origin);
  FileDescriptor owner(fd);
  // A folder we just made is ours and 0700 already.
  if (create && !made) keepPrivate(fd, Owner::anyone, origin);
  return std::make_shared<SafeFolder>(std::move(owner), origin);
}

}  // namespace

std::shared_ptr<SafeFolder> SafeFolder::folder(std::string_view name, Create mode) const {
  const bool create = mode != Create::no;
  checkName(name);
  bool missing = false;
  std::shared_ptr<SafeFolder> opened =
      openChild(fd_.get(), std::string(name), create, create ? writeOrigin() : readOrigin(), missing);
  if (missing && mode == Create::durably) flush();
  return opened;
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

std::vector<std::string> SafeFolder::entriesOrThrow() const {
  std::vector<std::string> names;
  if (const int error = listNames(fd_.get(), names); error != 0) throw Failure::system(error, readOrigin());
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
  const std::optional<FileIdentity> held = identityOf(fd);
  if (!held) throwErrno(writeOrigin());
  return FileIdentity{makedev(named.stx_dev_major, named.stx_dev_minor), named.stx_ino} == *held;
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

uid_t SafeFolder::owner() const {
  struct stat status {};
  if (sys::fstat(fd_.get(), &status) != 0) throwErrno(readOrigin());
  return status.st_uid;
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
