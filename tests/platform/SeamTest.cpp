// The system-call seam: unarmed it passes calls through; armed it fails
// exactly the chosen calls. Random identifiers come in the kit's forms.
#include "FreshIdentifier.hpp"
#include "SystemCalls/Syscalls.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fault = sys::fault;
using fault::named;
using fault::Point;
using sys::Call;

// Arms failure plans on the sys:: wrappers, makes calls through them and compares results, errno
// and the guard's counters with what the plan should give. A plan picks its victim by kind of
// call, name and occurrence, optionally counted only from another call onward. It stays in force
// for as long as its Armed guard lives, or until end(). Scratch and the fixtures use the global ::
// calls instead, so a plan neither fails nor counts them. The UUID tests check the form and
// randomness of fresh identifiers, then use the same plans to take the random bytes away.
int openRoot() { return sys::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A folder "/tmp/seam-XXXXXX" opened for the test, removed with what the test
// made in it.
class Scratch {
 public:
  Scratch() {
    char path[] = "/tmp/seam-XXXXXX";
    // mkdtemp writes the chosen name into the array, so it cannot be a literal. If it fails, path_
    // stays empty, the open below fails too and fd() is negative.
    if (::mkdtemp(path)) path_ = path;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Scratch() {
    // Only these four names are cleared, and a missing one is ignored. A test that makes a folder
    // of another name must add it here, or the rmdir below fails and the scratch folder stays
    // behind.
    for (const char* name : {"a", "b", "c", "d"}) ::unlinkat(fd_, name, AT_REMOVEDIR);
    ::close(fd_);
    ::rmdir(path_.c_str());
  }
  // Borrowed: Scratch keeps ownership and closes it, so callers must not wrap it in a
  // FileDescriptor.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Which of the calls `made` fail under `plan`, in order.
std::vector<int> errorsUnder(const fault::Plan& plan, const std::vector<std::function<int()>>& made) {
  // Armed for the whole sequence, so occurrences are counted across all of `made`; each use of
  // errorsUnder starts from fresh counts.
  const fault::Armed armed = fault::arm(plan);
  std::vector<int> errors;
  for (const auto& call : made) {
    errno = 0;
    const int result = call();
    // errno is read before the close below can change it.
    errors.push_back(result < 0 ? errno : 0);
    // A positive result is a descriptor from openat, while mkdirat, fstat and unlinkat return 0.
    // The global close keeps this cleanup out of a plan that counts calls of any kind.
    if (result >= 0 && result != 0) ::close(result);
  }
  return errors;
}

TEST(SeamTest, FailsTheCallItNames) {
  Scratch scratch;
  const int dir = scratch.fd();
  ASSERT_GE(dir, 0);
  // Each helper returns a closure that runs only inside errorsUnder, once per case. The name is
  // captured as a pointer, so it must outlive the closure, as a literal does.
  auto mkdir = [dir](const char* name) { return [dir, name] { return sys::mkdirat(dir, name, 0700); }; };
  auto openIn = [dir](const char* name) { return [dir, name] { return sys::openat(dir, name, O_RDONLY | O_DIRECTORY); }; };
  auto fstat = [dir] { return [dir] { struct stat status {}; return sys::fstat(dir, &status); }; };
  auto rmdir = [dir](const char* name) { return [dir, name] { return sys::unlinkat(dir, name, AT_REMOVEDIR); }; };
  // Calls made in turn: mkdir a, open a, fstat, mkdir b, open b, fstat, open a, rmdir b.
  const std::vector<std::function<int()>> calls = {mkdir("a"), openIn("a"), fstat(), mkdir("b"),
                                                   openIn("b"), fstat(),    openIn("a"), rmdir("b")};
  // `errors` has one entry per entry of `calls`, 0 meaning success. For the 2nd openat of "a", the
  // one at index 1 passes, the one of "b" at index 4 is not counted, and index 6 gets EIO, the
  // error when a plan sets none.
  struct Case {
    fault::Plan plan;
    std::vector<int> errors;
  };
  const std::vector<Case> cases = {
      {{.at = {Call::openat}}, {0, EIO, 0, 0, 0, 0, 0, 0}},
      {{.at = {Call::openat, named("b")}, .error = ENOSPC}, {0, 0, 0, 0, ENOSPC, 0, 0, 0}},
      {{.at = {Call::openat, named("a"), 2}}, {0, 0, 0, 0, 0, 0, EIO, 0}},
      {{.at = {Call::fstat}, .after = Point{Call::mkdirat, named("b")}}, {0, 0, 0, 0, 0, EIO, 0, 0}},
      // The point's own call is not counted: the 1st openat after the openat of "a" is the one of "b".
      {{.at = {Call::openat}, .after = Point{Call::openat, named("a")}}, {0, 0, 0, 0, EIO, 0, 0, 0}},
      {{.at = {Call::openat}, .after = Point{Call::mkdirat}, .persistent = true}, {0, EIO, 0, 0, EIO, 0, EIO, 0}},
      {{.at = {Call::unlinkat, named("b")}, .error = EBUSY}, {0, 0, 0, 0, 0, 0, 0, EBUSY}},
      {{.at = {Call::openat, named("c")}}, {0, 0, 0, 0, 0, 0, 0, 0}},
      // Without a kind, the exhaustive loops' form: the 3rd call of any kind.
      {{.at = {std::nullopt, {}, 3}}, {0, 0, EIO, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fault::describe(c.plan));
    EXPECT_EQ(errorsUnder(c.plan, calls), c.errors);
    // The sequence never removes "a", and "b" stays when its rmdir is made to fail. Left in place,
    // they would make the next case's mkdirat fail with EEXIST.
    for (const char* name : {"a", "b"}) ::unlinkat(dir, name, AT_REMOVEDIR);
  }
}

TEST(SeamTest, NamesMatchEitherSideOfARenameAndTheLastComponentOfAPath) {
  Scratch scratch;
  ASSERT_EQ(::mkdirat(scratch.fd(), "a", 0700), 0);
  // "a" is the rename's source and "d" its destination; a plan naming either one must fail the
  // call.
  for (const char* name : {"a", "d"}) {
    SCOPED_TRACE(name);
    const fault::Armed armed = fault::arm({.at = {Call::renameat, named(name)}, .error = EXDEV});
    EXPECT_EQ(sys::renameat(scratch.fd(), "a", scratch.fd(), "d"), -1);
    EXPECT_EQ(errno, EXDEV);
  }
  {
    const fault::Armed armed = fault::arm({.at = {Call::open, named("a")}, .error = EACCES});
    EXPECT_EQ(sys::open((scratch.path() + "/a").c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(armed.failures(), 1u);
  }
  // "a" never names the folder it lies in.
  const fault::Armed armed = fault::arm({.at = {Call::open, named("a")}});
  // The last component here is the scratch folder's own seam- name, so the plan for "a" must let
  // the call through.
  FileDescriptor above(sys::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(above);
  EXPECT_EQ(armed.failures(), 0u);
}

TEST(SeamTest, CountsTheNamedCallsAndDisarmsWhenTheGuardEnds) {
  Scratch scratch;
  {
    const fault::Armed counting = fault::count({Call::mkdirat});
    EXPECT_EQ(sys::mkdirat(scratch.fd(), "a", 0700), 0);
    EXPECT_EQ(sys::mkdirat(scratch.fd(), "b", 0700), 0);
    // An openat amid the counted kind: the total below must stay at 2.
    FileDescriptor a(sys::openat(scratch.fd(), "a", O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(counting.calls(), 2u);
    EXPECT_EQ(counting.failures(), 0u);
  }
  {
    fault::Armed armed = fault::arm({.at = {Call::mkdirat}, .persistent = true});
    EXPECT_EQ(sys::mkdirat(scratch.fd(), "c", 0700), -1);
    // The plan is persistent, so only end() can let the next mkdirat through. That call also shows
    // the injected failure made no folder, since an existing "c" would give EEXIST. The counter
    // stays readable after end().
    armed.end();
    EXPECT_EQ(sys::mkdirat(scratch.fd(), "c", 0700), 0);
    EXPECT_EQ(armed.failures(), 1u);
  }
  EXPECT_EQ(sys::mkdirat(scratch.fd(), "d", 0700), 0);
}

TEST(SeamTest, PlansArmedTogetherEachCountOnTheirOwn) {
  Scratch scratch;
  ASSERT_EQ(::mkdirat(scratch.fd(), "a", 0700), 0);
  // The mkdirat between the two openat calls must not advance the openat plan: the first openat
  // passes, the second fails with EMFILE. failures() adds up both plans, hence 2 at the end.
  const fault::Armed armed = fault::armAll({
      {.at = {Call::openat, named("a"), 2}, .error = EMFILE},
      {.at = {Call::mkdirat}, .error = ENOSPC},
  });
  FileDescriptor first(sys::openat(scratch.fd(), "a", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(first);
  EXPECT_EQ(sys::mkdirat(scratch.fd(), "b", 0700), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(sys::openat(scratch.fd(), "a", O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(armed.failures(), 2u);
}

TEST(SeamTest, DescribesTheCallAPlanFails) {
  EXPECT_EQ(fault::describe({.at = {Call::openat, named("request.json"), 2},
                             .after = Point{Call::mkdirat},
                             .error = ENOSPC}),
            "the 2nd openat of \"request.json\" after the 1st mkdirat, with ENOSPC");
  // The text uses the system call's name, not the enumerator's, and leaves out the name when the
  // plan has none.
  EXPECT_EQ(fault::describe({.at = {Call::copyFileRange, {}, 3}, .persistent = true}),
            "the 3rd copy_file_range and every later one, with EIO");
}

TEST(SeamTest, InjectedCloseStillReleasesTheDescriptor) {
  int fd = openRoot();
  ASSERT_GE(fd, 0);
  const fault::Armed armed = fault::arm({.at = {Call::close}, .error = EINTR});
  EXPECT_EQ(sys::close(fd), -1);
  EXPECT_EQ(errno, EINTR);
  // On Linux a close that reports EINTR has already released the descriptor, and the injected one
  // must do likewise. The global fcntl asks the kernel itself, and -1 means the number is no
  // longer open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// The 32 hexadecimal digits of a canonical text.
std::string digits(std::string text) {
  std::erase(text, '-');
  return text;
}

TEST(UuidTest, FreshNamesAreVersionFourTextsWithEveryRandomBitInUse) {
  std::set<std::string> seen;
  // Per hexadecimal digit, the bits seen set and seen clear.
  std::array<unsigned, 32> ones{}, zeros{};
  for (int i = 0; i < 200; ++i) {
    const std::string upper = uuid::randomString();
    const std::string lower = uuid::freshIdentifier();
    // Fatal, because the fixed positions indexed below need all 36 characters.
    ASSERT_EQ(upper.size(), 36u);
    EXPECT_EQ(upper.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << upper;
    EXPECT_EQ(lower.find_first_not_of("0123456789abcdef-"), std::string::npos) << lower;
    for (std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(upper[hyphen], '-') << upper;
    EXPECT_EQ(upper[14], '4') << upper;                                            // version 4
    EXPECT_NE(std::string_view("89AB").find(upper[19]), std::string_view::npos) << upper;  // variant 10
    EXPECT_EQ(uuid::parse(upper), upper);
    // insert() reports false for a value already seen, so a repeated identifier fails here or on
    // the next line.
    EXPECT_TRUE(seen.insert(digits(uuid::parse(lower).value_or(""))).second);
    EXPECT_TRUE(seen.insert(digits(upper)).second);
    const std::string hex = digits(upper);
    for (std::size_t at = 0; at < hex.size(); ++at) {
      const unsigned nibble = static_cast<unsigned>(std::stoul(hex.substr(at, 1), nullptr, 16));
      ones[at] |= nibble;
      // The complement is masked to four bits. Nibbles 0xA and 0x5 at one position are enough to
      // fill both masks: ones is 0xA | 0x5 = 0xF and zeros is 0x5 | 0xA = 0xF.
      zeros[at] |= ~nibble & 0xF;
    }
  }
  // All 122 bits but version and variant vary: each is seen both ways in 400
  // draws unless it is not random (a chance of 2^-399 per bit).
  for (std::size_t at = 0; at < 32; ++at) {
    // Digit 12 is text position 14 less two hyphens, the version; digit 16 is position 19 less
    // three, the variant, whose upper two bits are fixed. With 8 to B seen there, ones is 0xB and
    // zeros 0x7; their AND is 0x3, and 0xC completes it to 0xF.
    const unsigned fixed = at == 12 ? 0xF : at == 16 ? 0xC : 0;
    EXPECT_EQ((ones[at] & zeros[at]) | fixed, 0xFu) << "digit " << at;
  }
  // Near misses of the canonical form: braces, no hyphens, a digit that is not hexadecimal, and
  // one digit too many.
  for (const char* bad : {"", "{00000000-0000-0000-0000-000000000000}", "00000000000000000000000000000000",
                          "00000000-0000-0000-0000-00000000000g", "00000000-0000-0000-0000-0000000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(uuid::parse(bad), std::nullopt);
  }
}

TEST(UuidTest, NoRandomBytesIsTheMachinesFailure) {
  const fault::Armed armed = fault::arm({.at = {Call::getrandom}, .error = ENOSYS});
  try {
    (void)uuid::freshIdentifier();
    // FAIL() returns from the test, so the checks after the try block run only once the failure
    // has been caught.
    FAIL() << "an identifier without random bytes";
  } catch (const SafeFolder::Failure& failure) {
    EXPECT_EQ(failure.error(), ENOSYS);
    EXPECT_EQ(failure.origin(), SafeFolder::Failure::Origin::target);
  }
  EXPECT_EQ(armed.failures(), 1u);
  // The guard is still alive, but its plan covers one getrandom only, so the next identifier must
  // succeed: an earlier failure leaves nothing behind.
  EXPECT_EQ(uuid::randomString().size(), 36u);
}

}  // namespace
}  // namespace orvane
