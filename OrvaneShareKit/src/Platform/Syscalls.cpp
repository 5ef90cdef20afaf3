/*
 * Gives the kit's system calls one place where a test can make them fail. Most wrappers first ask
 * detail::injected for an errno: non-zero sets errno and returns the call's failure value, in most
 * cases without reaching the kernel, and zero makes the real call. The plan, the two counters and
 * the two caps are process-wide state shared by every thread, set by arm() and consulted only
 * while `armed` is true.
 */
#include "Platform/Syscalls.hpp"

#include <OrvaneShareKit/Platform/FileDescriptor.hpp>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

namespace orvane {

void FileDescriptor::reset(int fd) noexcept {
  // A negative fd_ means nothing is held. The close goes through the seam, so it is counted and
  // can be made to fail.
  if (fd_ >= 0) sys::close(fd_);
  fd_ = fd;
}

namespace sys {
namespace fault {
namespace {

// The plan is written only while no kit call runs (tests arm between calls);
// the counters are atomic so calls from provider threads stay well-defined.
struct Plan {
  std::uint64_t nth = 0;  // 0: count only
  int error = 0;
  bool persistent = false;
  // Says whether `only` counts: that field always holds some kind, so it cannot mean "no filter"
  // itself.
  bool filtered = false;
  Call only = Call::open;
};
Plan plan;
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint64_t> failed{0};
std::atomic<std::size_t> copyCap{0};
std::atomic<std::size_t> readCap{0};

}  // namespace

namespace detail {
std::atomic<bool> armed{false};

// The filter comes before the count, so other kinds use up no number. With nth 3 and only read,
// two reads pass and the third fails; the fourth passes, or fails too when persistent.
int inject(Call call) noexcept {
  if (plan.filtered && call != plan.only) return 0;
  // fetch_add returns the old value, so adding 1 makes numbers start at 1, and concurrent calls
  // each get their own.
  const std::uint64_t number = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (plan.nth == 0) return 0;
  if (number == plan.nth || (plan.persistent && number > plan.nth)) {
    failed.fetch_add(1, std::memory_order_relaxed);
    return plan.error;
  }
  return 0;
}

std::size_t copyCount(std::size_t count) noexcept {
  if (!armed.load(std::memory_order_relaxed)) return count;
  const std::size_t cap = copyCap.load(std::memory_order_relaxed);
  // A cap of 4096 turns 65536 into 4096 and leaves 100 alone.
  return cap != 0 && cap < count ? cap : count;
}
std::size_t readCount(std::size_t count) noexcept {
  if (!armed.load(std::memory_order_relaxed)) return count;
  const std::size_t cap = readCap.load(std::memory_order_relaxed);
  // A cap of 0 must not be applied: a read of 0 bytes returns 0, which looks like the end of the
  // file.
  return cap != 0 && cap < count ? cap : count;
}
}  // namespace detail

// `armed` goes off first and on last, around a plan that is not atomic. The wrappers load it
// relaxed, which orders nothing, so no kit call may run meanwhile.
void arm(std::uint64_t nth, int error, bool persistent, std::optional<Call> only) noexcept {
  detail::armed.store(false);
  plan = Plan{nth, error, persistent, only.has_value(), only.value_or(Call::open)};
  counted.store(0);
  failed.store(0);
  copyCap.store(0);
  readCap.store(0);
  detail::armed.store(true);
}

// An nth of 0 makes inject count and never fail.
void count(std::optional<Call> only) noexcept { arm(0, 0, false, only); }

// Plan and counters stay, so calls() and failures() can still be read afterwards.
void disarm() noexcept { detail::armed.store(false); }

std::uint64_t calls() noexcept { return counted.load(); }

std::uint64_t failures() noexcept { return failed.load(); }

void shortenCopies(std::size_t bytes) noexcept { copyCap.store(bytes); }

void shortenReads(std::size_t bytes) noexcept { readCap.store(bytes); }

}  // namespace fault

namespace {
// Sets errno and returns the failure value of the wrapped call.
template <class Result>
Result fail(int error, Result value) noexcept {
  errno = error;
  return value;
}
}  // namespace

int open(const char* path, int flags) noexcept {
  if (int e = detail::injected(Call::open)) return fail(e, -1);
  return ::open(path, flags);
}

int openat(int dir, const char* name, int flags, mode_t mode) noexcept {
  if (int e = detail::injected(Call::openat)) return fail(e, -1);
  return ::openat(dir, name, flags, mode);
}

int close(int fd) noexcept {
  // An injected failure still releases the descriptor, as close does on Linux.
  int e = detail::injected(Call::close);
  int result = ::close(fd);
  // errno is set after the real close, which could otherwise overwrite it.
  return e ? fail(e, -1) : result;
}

int dup(int fd) noexcept {
  if (int e = detail::injected(Call::dup)) return fail(e, -1);
  // Unlike plain dup, this sets close-on-exec on the copy, so a program started by exec does not
  // inherit it.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  if (int e = detail::injected(Call::mkdirat)) return fail(e, -1);
  return ::mkdirat(dir, name, mode);
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  if (int e = detail::injected(Call::unlinkat)) return fail(e, -1);
  return ::unlinkat(dir, name, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  if (int e = detail::injected(Call::renameat)) return fail(e, -1);
  return ::renameat(fromDir, from, toDir, to);
}

int fstat(int fd, struct stat* status) noexcept {
  if (int e = detail::injected(Call::fstat)) return fail(e, -1);
  return ::fstat(fd, status);
}

int statx(int dir, const char* name, int flags, unsigned mask, struct statx* status) noexcept {
  if (int e = detail::injected(Call::statx)) return fail(e, -1);
  return ::statx(dir, name, flags, mask, status);
}

ssize_t read(int fd, void* buffer, std::size_t count) noexcept {
  if (int e = detail::injected(Call::read)) return fail(e, ssize_t{-1});
  return ::read(fd, buffer, fault::detail::readCount(count));
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) noexcept {
  if (int e = detail::injected(Call::pread)) return fail(e, ssize_t{-1});
  return ::pread(fd, buffer, fault::detail::readCount(count), offset);
}

ssize_t write(int fd, const void* buffer, std::size_t count) noexcept {
  if (int e = detail::injected(Call::write)) return fail(e, ssize_t{-1});
  return ::write(fd, buffer, count);
}

// On success the stream owns `fd` and closedir closes it; after an injected failure the caller
// still has to close it.
DIR* fdopendir(int fd) noexcept {
  if (int e = detail::injected(Call::fdopendir)) return fail(e, static_cast<DIR*>(nullptr));
  return ::fdopendir(fd);
}

struct dirent* readdir(DIR* stream) noexcept {
  if (int e = detail::injected(Call::readdir)) return fail(e, static_cast<struct dirent*>(nullptr));
  errno = 0;
  return ::readdir(stream);
}

// Has no Call of its own, so it is neither counted nor failed, and the descriptor it closes does
// not count as Call::close.
int closedir(DIR* stream) noexcept { return ::closedir(stream); }

int clone(int target, int source) noexcept {
  if (int e = detail::injected(Call::clone)) return fail(e, -1);
  return ::ioctl(target, FICLONE, source);
}

// A null offset pointer uses and advances the file's own position; otherwise the pointed-to offset
// advances instead. Fewer bytes than asked may be copied, with or without a cap, so the result has
// to be checked.
ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count) noexcept {
  if (int e = detail::injected(Call::copyFileRange)) return fail(e, ssize_t{-1});
  return ::copy_file_range(in, inOffset, out, outOffset, fault::detail::copyCount(count), 0);
}

int fchmod(int fd, mode_t mode) noexcept {
  if (int e = detail::injected(Call::fchmod)) return fail(e, -1);
  return ::fchmod(fd, mode);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
  if (int e = detail::injected(Call::lseek)) return fail(e, off_t{-1});
  return ::lseek(fd, offset, whence);
}

int ftruncate(int fd, off_t length) noexcept {
  if (int e = detail::injected(Call::ftruncate)) return fail(e, -1);
  return ::ftruncate(fd, length);
}

ssize_t getrandom(void* buffer, std::size_t count, unsigned flags) noexcept {
  if (int e = detail::injected(Call::getrandom)) return fail(e, ssize_t{-1});
  return ::getrandom(buffer, count, flags);
}

int fsync(int fd) noexcept {
  if (int e = detail::injected(Call::fsync)) return fail(e, -1);
  return ::fsync(fd);
}

int fdatasync(int fd) noexcept {
  if (int e = detail::injected(Call::fdatasync)) return fail(e, -1);
  return ::fdatasync(fd);
}

// Unlike fsync and fdatasync, this writes no metadata and does not flush the disk's cache, so
// success does not mean the data survives a power loss.
int syncFileRange(int fd, off_t offset, off_t count, unsigned flags) noexcept {
  if (int e = detail::injected(Call::syncFileRange)) return fail(e, -1);
  return ::sync_file_range(fd, offset, count, flags);
}

}  // namespace sys
}  // namespace orvane
