// The one seam every system call of the kit goes through. Unarmed, each
// wrapper is the system call behind one relaxed atomic load; tests arm it to
// make the call they name fail with a chosen errno.
//
// A test names the call it fails, never a running call number, so that one
// more or one less call elsewhere on the path changes nothing:
//
//   using namespace sys::fault;
//   // The 1st openat of "request.json".
//   const Armed armed = arm({.at = {Call::openat, named("request.json")}, .error = EIO});
//   // The 1st fstat after the openat of "a.bin" (the one that measures it).
//   arm({.at = {Call::fstat}, .after = Point{Call::openat, named("a.bin")}, .error = ENOMEM});
//   // The 1st openat after the mkdirat of any request identifier.
//   arm({.at = {Call::openat}, .after = Point{Call::mkdirat, namedLike("a request id", isId)}});
//   // Every renameat from the 2nd on.
//   arm({.at = {Call::renameat, {}, 2}, .error = EIO, .persistent = true});
//   // Two faults that must meet: each plan counts on its own.
//   armAll({{.at = {Call::clone}, .error = ENOSPC},
//           {.at = {Call::statx, named(id)}, .persistent = true}});
//
// A name matches the name argument of openat, mkdirat, unlinkat, statx and
// either side of renameat, and the last component of open's path; calls on
// a descriptor alone (fstat, read, write, clone ...) have no name and are
// reached by kind or by `after`. describe() says in words which call a plan
// fails, for the row's trace. A Point without a kind matches every call: only
// the exhaustive fault loops, which fail each call in turn, use it.
//
// The plan holds while the Armed guard that arm() returns lives; the guard
// is the one way to disarm (its end() ends the plan early, so that a test can
// examine the outcome unarmed). Plans do not nest: arming replaces the plan.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace orvane::sys {

enum class Call {
  open, openat, close, dup, mkdirat, unlinkat, renameat, fstat, statx,
  read, pread, write, fdopendir, readdir, clone, copyFileRange,
  fchmod, lseek, ftruncate, getrandom, fsync, fdatasync, syncFileRange, flock,
};

namespace fault {

// Which name or path argument a point takes: `shown` for messages.
struct Name {
  std::string shown;
  std::function<bool(std::string_view)> matches;
};
// A name argument equal to `name`, or a path whose last component is.
Name named(std::string name);
// A name argument that `test` accepts, shown as `shown`.
Name namedLike(std::string shown, std::function<bool(std::string_view)> test);

// The `nth` call (1-based) of kind `call` whose name matches `name` (any
// name when `name` has no test).
struct Point {
  std::optional<Call> call;  // absent: any call (the exhaustive loops only)
  Name name = {};
  std::uint64_t nth = 1;
};

// What to fail: the call `at` names, counted only once the call `after`
// names has been made (from arming when absent); with `persistent`, every
// call `at` matches from the nth on fails too.
struct Plan {
  Point at;
  std::optional<Point> after = std::nullopt;
  int error = EIO;
  bool persistent = false;
};

// "the 2nd openat of "files" after the 1st mkdirat of a request id, with
// EIO" and the like.
std::string describe(const Plan& plan);
std::string describe(const Point& point);

class Armed;
namespace detail {
// Begins `plans`, failing calls or (without `failing`) counting them only.
Armed start(std::vector<Plan> plans, bool failing);
}  // namespace detail

// Holds a plan armed; disarms when it ends, unless a later plan replaced
// its own meanwhile. Assigning a new guard to an old one (`armed =
// arm(...)`) replaces the plan.
class [[nodiscard]] Armed {
 public:
  Armed() noexcept = default;
  Armed(Armed&& other) noexcept : plan_(std::exchange(other.plan_, 0)) {}
  Armed& operator=(Armed&& other) noexcept {
    if (this != &other) {
      end();
      plan_ = std::exchange(other.plan_, 0);
    }
    return *this;
  }
  ~Armed() { end(); }
  // Disarms now; the counts stay readable.
  void end() noexcept;
  // Calls `at` matched since arming (once `after` was met): made and failed.
  std::uint64_t calls() const noexcept;
  // How many calls were made to fail.
  std::uint64_t failures() const noexcept;

 private:
  friend Armed detail::start(std::vector<Plan> plans, bool failing);
  explicit Armed(std::uint64_t plan) noexcept : plan_(plan) {}
  std::uint64_t plan_ = 0;  // the number of the plan it holds; 0: none
};

// Arms `plan`; it holds while the returned guard lives.
Armed arm(Plan plan);
// Arms several plans at once, each counting on its own (a fault that must
// meet another, say); a call any of them names fails.
Armed armAll(std::vector<Plan> plans);
// Counts the calls `point` matches (its nth aside) without failing any.
Armed count(Point point = {});
// Caps the count of every copyFileRange call at `bytes` (0: no cap), as a
// file system that copies less than asked does, while the current guard
// lives. Call after arm()/count().
void shortenCopies(std::size_t bytes) noexcept;
// Caps the count of every read and pread call at `bytes` (0: no cap), as a
// FUSE or network file system that returns less than asked does, while the
// current guard lives. Call after arm()/count().
void shortenReads(std::size_t bytes) noexcept;

namespace detail {
extern std::atomic<bool> armed;
// The errno to fail this call with, or 0 to make it. `name` and `other` are
// the call's name arguments (empty when it has none).
int inject(Call call, std::string_view name, std::string_view other) noexcept;
// `count`, capped by shortenCopies() while armed.
std::size_t copyCount(std::size_t count) noexcept;
// `count`, capped by shortenReads() while armed.
std::size_t readCount(std::size_t count) noexcept;
}  // namespace detail
}  // namespace fault

namespace detail {
inline int injected(Call call, const char* name = nullptr, const char* other = nullptr) noexcept {
  if (!fault::detail::armed.load(std::memory_order_relaxed)) return 0;
  return fault::detail::inject(call, name ? name : "", other ? other : "");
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
int flock(int fd, int operation) noexcept;

}  // namespace orvane::sys
