/*
 * Wraps system calls so that tests can make chosen ones fail, or merely count them. A wrapper asks
 * the fault layer first: 0 lets the real call run, anything else becomes errno and the failure
 * value is returned in its place, though close still releases its descriptor. Arming fills one
 * process-wide set of plans and counters, which the wrappers consult until the guard holding the
 * latest plan number ends. Reads and range copies can also be cut short, through caps kept in the
 * same state.
 */
#include "SystemCalls/Syscalls.hpp"

#include <OrvaneShareKit/Platform/FileDescriptor.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace orvane {

// Closes through the seam, so tests can count or fail this close too; its result is dropped, and
// `fd_` takes the new value either way. A negative value means nothing is held.
void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) sys::close(fd_);
  fd_ = fd;
}

namespace sys {
namespace fault {
namespace {

// Indexed by the numeric value of Call in describe(), so the order must follow the enum exactly; a
// new kind needs its name at the same position.
constexpr const char* callNames[] = {
    "open",  "openat",  "close",     "dup",     "mkdirat", "unlinkat",      "renameat", "fstat",     "statx",
    "read",  "pread",   "write",     "fdopendir", "readdir", "clone",       "copy_file_range",
    "fchmod", "lseek",  "ftruncate", "getrandom", "fsync", "fdatasync", "sync_file_range", "flock",
};

// The plan is written only while no kit call runs (tests arm between calls);
// the counters are atomic so calls from provider threads stay well-defined.
struct State {
  // Without an `after` point the plan counts from the first call on.
  explicit State(Plan p) : plan(std::move(p)), reached(!plan.after.has_value()) {}
  Plan plan;
  std::atomic<bool> reached;
  std::atomic<std::uint64_t> afterSeen{0};
  std::atomic<std::uint64_t> matched{0};
};
// Held by pointer because the atomics make State immovable, while a vector moves its elements as
// it grows.
std::vector<std::unique_ptr<State>> active;
bool failing = false;  // false: count only
std::atomic<std::uint64_t> failed{0};
std::atomic<std::size_t> copyCap{0};
std::atomic<std::size_t> readCap{0};
std::atomic<std::uint64_t> started{0};  // plans started; the last one is in force

// A point with a name test never matches a call that has no name argument, since empty names are
// not handed to the test.
bool matches(const Point& point, Call call, std::string_view name, std::string_view other) {
  if (point.call && *point.call != call) return false;
  if (!point.name.matches) return true;
  return (!name.empty() && point.name.matches(name)) || (!other.empty() && point.name.matches(other));
}

std::string ordinal(std::uint64_t n) {
  const std::uint64_t lastTwo = n % 100;
  // The tens digit is looked at first: 11 and 112 give "th", while 21 gives "21st" and 102 gives
  // "102nd".
  const char* suffix = lastTwo / 10 == 1 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

}  // namespace

Name named(std::string name) {
  std::string shown = "\"" + name + "\"";
  return Name{std::move(shown), [name = std::move(name)](std::string_view argument) {
                // For "a.bin" the path "x/a.bin" matches and "xa.bin" does not. The size
                // comparison comes first, so the index of the slash cannot wrap below zero.
                return argument == name || (argument.size() > name.size() && argument.ends_with(name) &&
                                            argument[argument.size() - name.size() - 1] == '/');
              }};
}

Name namedLike(std::string shown, std::function<bool(std::string_view)> test) {
  return Name{std::move(shown), std::move(test)};
}

std::string describe(const Point& point) {
  std::string out = "the " + ordinal(point.nth) + " " + (point.call ? callNames[static_cast<int>(*point.call)] : "call");
  if (point.name.matches) out += " of " + point.name.shown;
  return out;
}

std::string describe(const Plan& plan) {
  std::string out = describe(plan.at);
  if (plan.after) out += " after " + describe(*plan.after);
  // Null for a number without a known errno name; the number itself is shown then.
  const char* error = ::strerrorname_np(plan.error);
  out += plan.persistent ? " and every later one" : "";
  out += std::string(", with ") + (error ? error : std::to_string(plan.error).c_str());
  return out;
}

void Armed::end() noexcept {
  // Taking the number out makes a second end() do nothing. In `armed = arm(...)` plan 2 starts
  // before the guard of plan 1 ends; 1 is no longer the latest number, so plan 2 stays armed.
  const std::uint64_t held = std::exchange(plan_, 0);
  if (held != 0 && held == started.load()) detail::armed.store(false);
}

// Sums over all active plans, so a call that two of them match counts twice here. The counts last
// until the next start.
std::uint64_t Armed::calls() const noexcept {
  std::uint64_t total = 0;
  for (const auto& state : active) total += state->matched.load();
  return total;
}

std::uint64_t Armed::failures() const noexcept { return failed.load(); }


Armed arm(Plan plan) { return detail::start({std::move(plan)}, true); }

Armed armAll(std::vector<Plan> plans) { return detail::start(std::move(plans), true); }

Armed count(Point point) { return detail::start({Plan{std::move(point)}}, false); }

void shortenCopies(std::size_t bytes) noexcept { copyCap.store(bytes); }

void shortenReads(std::size_t bytes) noexcept { readCap.store(bytes); }

namespace detail {
std::atomic<bool> armed{false};

Armed start(std::vector<Plan> plans, bool fail) {
  // Disarmed while the plans are replaced, and armed again only once all is in place. The caps are
  // cleared here, which is why they must be set after arming.
  detail::armed.store(false);
  active.clear();
  for (Plan& plan : plans) active.push_back(std::make_unique<State>(std::move(plan)));
  failing = fail;
  failed.store(0);
  copyCap.store(0);
  readCap.store(0);
  detail::armed.store(true);
  // Numbers begin at 1, leaving 0 for a guard that holds nothing.
  return Armed(started.fetch_add(1) + 1);
}

// The errno `state`'s plan fails this call with, or 0.
int injectOne(State& state, Call call, std::string_view name, std::string_view other) noexcept {
  const Plan& plan = state.plan;
  if (!state.reached.load(std::memory_order_relaxed)) {
    // The point's own call is never the one failed.
    if (matches(*plan.after, call, name, other) &&
        state.afterSeen.fetch_add(1, std::memory_order_relaxed) + 1 == plan.after->nth) {
      state.reached.store(true, std::memory_order_relaxed);
    }
    return 0;
  }
  if (!matches(plan.at, call, name, other)) return 0;
  // Counted before the test of `failing`, so that count-only plans still count. With nth 2 the
  // second match fails; a persistent plan fails the third and later ones as well.
  const std::uint64_t number = state.matched.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!failing) return 0;
  if (number == plan.at.nth || (plan.persistent && number > plan.at.nth)) return plan.error;
  return 0;
}

// Nothing may throw from here: an exception from a name test would end the process.
int inject(Call call, std::string_view name, std::string_view other) noexcept {
  // Every plan sees every call; the first that fails it decides.
  int error = 0;
  // No early exit: a plan behind the failing one must still count this call, or its nth would
  // shift.
  for (const auto& state : active) {
    const int failure = injectOne(*state, call, name, other);
    if (error == 0) error = failure;
  }
  if (error != 0) failed.fetch_add(1, std::memory_order_relaxed);
  return error;
}

std::size_t copyCount(std::size_t count) noexcept {
  if (!armed.load(std::memory_order_relaxed)) return count;
  const std::size_t cap = copyCap.load(std::memory_order_relaxed);
  // With a cap of 4096, a request for 65536 becomes 4096 and one for 1000 stays as it is.
  return cap != 0 && cap < count ? cap : count;
}
std::size_t readCount(std::size_t count) noexcept {
  if (!armed.load(std::memory_order_relaxed)) return count;
  const std::size_t cap = readCap.load(std::memory_order_relaxed);
  return cap != 0 && cap < count ? cap : count;
}
}  // namespace detail

}  // namespace fault

namespace {
// Sets errno and returns the failure value of the wrapped call.
template <class Result>
Result fail(int error, Result value) noexcept {
  // `value` must have the wrapper's exact return type, hence the typed -1 values below.
  errno = error;
  return value;
}
}  // namespace

int open(const char* path, int flags) noexcept {
  if (int e = detail::injected(Call::open, path)) return fail(e, -1);
  return ::open(path, flags);
}

int openat(int dir, const char* name, int flags, mode_t mode) noexcept {
  if (int e = detail::injected(Call::openat, name)) return fail(e, -1);
  return ::openat(dir, name, flags, mode);
}

int close(int fd) noexcept {
  // An injected failure still releases the descriptor, as close does on Linux.
  int e = detail::injected(Call::close);
  // Runs before fail(), so the injected errno is the one the caller sees.
  int result = ::close(fd);
  return e ? fail(e, -1) : result;
}

int dup(int fd) noexcept {
  if (int e = detail::injected(Call::dup)) return fail(e, -1);
  // Unlike plain dup, this sets close-on-exec on the copy, so it does not leak into an executed
  // program.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  if (int e = detail::injected(Call::mkdirat, name)) return fail(e, -1);
  return ::mkdirat(dir, name, mode);
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  if (int e = detail::injected(Call::unlinkat, name)) return fail(e, -1);
  return ::unlinkat(dir, name, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  // Both names are passed, so a plan can name either the old or the new one.
  if (int e = detail::injected(Call::renameat, from, to)) return fail(e, -1);
  return ::renameat(fromDir, from, toDir, to);
}

int fstat(int fd, struct stat* status) noexcept {
  if (int e = detail::injected(Call::fstat)) return fail(e, -1);
  return ::fstat(fd, status);
}

int flock(int fd, int operation) noexcept {
  if (int e = detail::injected(Call::flock)) return fail(e, -1);
  return ::flock(fd, operation);
}

int statx(int dir, const char* name, int flags, unsigned mask, struct statx* status) noexcept {
  if (int e = detail::injected(Call::statx, name)) return fail(e, -1);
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

DIR* fdopendir(int fd) noexcept {
  // On an injected failure the descriptor stays with the caller; on success the stream owns it and
  // closedir closes it.
  if (int e = detail::injected(Call::fdopendir)) return fail(e, static_cast<DIR*>(nullptr));
  return ::fdopendir(fd);
}

struct dirent* readdir(DIR* stream) noexcept {
  // An injected failure leaves errno non-zero, which tells it from the end of the folder, and the
  // stream does not advance.
  if (int e = detail::injected(Call::readdir)) return fail(e, static_cast<struct dirent*>(nullptr));
  errno = 0;
  return ::readdir(stream);
}

// Has no Call kind, so it can be neither failed nor counted, and the descriptor it closes does not
// count as a close.
int closedir(DIR* stream) noexcept { return ::closedir(stream); }

int clone(int target, int source) noexcept {
  if (int e = detail::injected(Call::clone)) return fail(e, -1);
  // FICLONE is issued on the destination, with the source as its argument.
  return ::ioctl(target, FICLONE, source);
}

ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count) noexcept {
  if (int e = detail::injected(Call::copyFileRange)) return fail(e, ssize_t{-1});
  // May copy less than asked even without a cap, so a caller has to go on from the returned count.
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

int syncFileRange(int fd, off_t offset, off_t count, unsigned flags) noexcept {
  if (int e = detail::injected(Call::syncFileRange)) return fail(e, -1);
  // Concerns data pages only: it writes no metadata and does not flush the disk's cache, so it
  // cannot stand in for fsync or fdatasync.
  return ::sync_file_range(fd, offset, count, flags);
}

}  // namespace sys
}  // namespace orvane
