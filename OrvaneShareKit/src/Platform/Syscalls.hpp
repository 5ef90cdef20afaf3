// The one seam every system call of the kit goes through. Unarmed, each
// wrapper is the system call behind one relaxed atomic load; tests arm it to
// make the N-th call (optionally of one kind) fail with a chosen errno.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace orvane::sys {

enum class Call {
  open, openat, close, dup, mkdirat, unlinkat, renameat, fstat, statx,
  read, pread, write, fdopendir, readdir, clone, copyFileRange,
  fchmod, lseek, ftruncate, getrandom, fsync, fdatasync, syncFileRange,
};

namespace fault {

// Fails the `nth` counted call (1-based) with `error`; with `persistent`,
// every counted call from the nth on fails too. With `only`, just calls of
// that kind are counted. Arming resets the count.
void arm(std::uint64_t nth, int error, bool persistent = false,
         std::optional<Call> only = std::nullopt) noexcept;
// Counts calls without failing any.
void count(std::optional<Call> only = std::nullopt) noexcept;
// Stops counting and failing.
void disarm() noexcept;
// Counted calls since the last arm()/count().
std::uint64_t calls() noexcept;
// How many calls were made to fail since the last arm().
std::uint64_t failures() noexcept;
// Caps the count of every copyFileRange call at `bytes` (0: no cap), as a
// file system that copies less than asked does. Call after arm()/count(),
// which reset the cap; disarm() ends it.
void shortenCopies(std::size_t bytes) noexcept;
// Caps the count of every read and pread call at `bytes` (0: no cap), as a
// FUSE or network file system that returns less than asked does. Call after
// arm()/count(), which reset the cap; disarm() ends it.
void shortenReads(std::size_t bytes) noexcept;

namespace detail {
extern std::atomic<bool> armed;
// The errno to fail this call with, or 0 to make it.
int inject(Call call) noexcept;
// `count`, capped by shortenCopies() while armed.
std::size_t copyCount(std::size_t count) noexcept;
// `count`, capped by shortenReads() while armed.
std::size_t readCount(std::size_t count) noexcept;
}  // namespace detail
}  // namespace fault

namespace detail {
inline int injected(Call call) noexcept {
  if (!fault::detail::armed.load(std::memory_order_relaxed)) return 0;
  return fault::detail::inject(call);
}
}  // namespace detail

// Each wrapper behaves like the call it names; an injected failure returns
// the call's failure value with errno set.
int open(const char* path, int flags) noexcept;
int openat(int dir, const char* name, int flags, mode_t mode = 0) noexcept;
int close(int fd) noexcept;
int dup(int fd) noexcept;
int mkdirat(int dir, const char* name, mode_t mode) noexcept;
int unlinkat(int dir, const char* name, int flags) noexcept;
int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept;
int fstat(int fd, struct stat* status) noexcept;
int statx(int dir, const char* name, int flags, unsigned mask, struct statx* status) noexcept;
ssize_t read(int fd, void* buffer, std::size_t count) noexcept;
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) noexcept;
ssize_t write(int fd, const void* buffer, std::size_t count) noexcept;
DIR* fdopendir(int fd) noexcept;
// Sets errno to 0 before reading, so nullptr with errno 0 is the end.
struct dirent* readdir(DIR* stream) noexcept;
int closedir(DIR* stream) noexcept;
// ioctl(FICLONE): makes `target` share the whole of `source`'s storage.
int clone(int target, int source) noexcept;
ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
off_t lseek(int fd, off_t offset, int whence) noexcept;
int ftruncate(int fd, off_t length) noexcept;
ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) noexcept;
int fsync(int fd) noexcept;
int fdatasync(int fd) noexcept;
// sync_file_range(fd, offset, count, flags).
int syncFileRange(int fd, off_t offset, off_t count, unsigned flags) noexcept;

}  // namespace orvane::sys
