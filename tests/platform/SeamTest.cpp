// The system-call seam: unarmed it passes calls through; armed it fails
// exactly the chosen calls. Random identifiers come in the kit's forms.
#include "Platform/Syscalls.hpp"
#include "support/Disarm.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::Disarm;

int openRoot() { return sys::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(SeamTest, FailsTheNthCallOnlyOrFromThenOn) {
  Disarm guard;
  struct Case {
    bool persistent;
    std::vector<bool> expectFailure;
  };
  for (const Case& c : {Case{false, {false, true, false, false}}, Case{true, {false, true, true, true}}}) {
    SCOPED_TRACE(c.persistent ? "persistent" : "once");
    sys::fault::arm(2, ENOSPC, c.persistent);
    for (bool expected : c.expectFailure) {
      int fd = openRoot();
      if (expected) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENOSPC);
      } else {
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
    }
    EXPECT_EQ(sys::fault::calls(), 4u);
  }
}

TEST(SeamTest, CountsOnlyTheChosenKind) {
  Disarm guard;
  sys::fault::arm(1, EIO, false, sys::Call::mkdirat);
  int fd = openRoot();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys::fault::calls(), 0u);
  EXPECT_EQ(sys::mkdirat(fd, "never-made", 0700), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(sys::fault::failures(), 1u);
  sys::close(fd);
}

TEST(SeamTest, InjectedCloseStillReleasesTheDescriptor) {
  Disarm guard;
  int fd = openRoot();
  ASSERT_GE(fd, 0);
  sys::fault::arm(1, EINTR, false, sys::Call::close);
  EXPECT_EQ(sys::close(fd), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(UuidTest, FreshNamesAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string upper = uuid::randomString();
    std::string lower = uuid::freshIdentifier();
    ASSERT_EQ(upper.size(), 36u);
    EXPECT_EQ(uuid::parse(upper), upper);
    EXPECT_EQ(uuid::parse(lower).value_or(""), [&] {
      std::string u = lower;
      for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    }());
    EXPECT_EQ(lower.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(seen.insert(lower).second);
  }
  for (const char* bad : {"", "{00000000-0000-0000-0000-000000000000}", "00000000000000000000000000000000",
                          "00000000-0000-0000-0000-00000000000g", "00000000-0000-0000-0000-0000000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(uuid::parse(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace orvane
