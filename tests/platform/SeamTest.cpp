// The system-call seam: unarmed it passes calls through; armed it fails
// exactly the chosen calls. Random identifiers come in the kit's forms.
#include "Platform/Syscalls.hpp"
#include "support/Disarm.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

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
    ASSERT_EQ(upper.size(), 36u);
    EXPECT_EQ(upper.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << upper;
    EXPECT_EQ(lower.find_first_not_of("0123456789abcdef-"), std::string::npos) << lower;
    for (std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(upper[hyphen], '-') << upper;
    EXPECT_EQ(upper[14], '4') << upper;                                            // version 4
    EXPECT_NE(std::string_view("89AB").find(upper[19]), std::string_view::npos) << upper;  // variant 10
    EXPECT_EQ(uuid::parse(upper), upper);
    EXPECT_TRUE(seen.insert(digits(uuid::parse(lower).value_or(""))).second);
    EXPECT_TRUE(seen.insert(digits(upper)).second);
    const std::string hex = digits(upper);
    for (std::size_t at = 0; at < hex.size(); ++at) {
      const unsigned nibble = static_cast<unsigned>(std::stoul(hex.substr(at, 1), nullptr, 16));
      ones[at] |= nibble;
      zeros[at] |= ~nibble & 0xF;
    }
  }
  // All 122 bits but version and variant vary: each is seen both ways in 400
  // draws unless it is not random (a chance of 2^-399 per bit).
  for (std::size_t at = 0; at < 32; ++at) {
    const unsigned fixed = at == 12 ? 0xF : at == 16 ? 0xC : 0;
    EXPECT_EQ((ones[at] & zeros[at]) | fixed, 0xFu) << "digit " << at;
  }
  for (const char* bad : {"", "{00000000-0000-0000-0000-000000000000}", "00000000000000000000000000000000",
                          "00000000-0000-0000-0000-00000000000g", "00000000-0000-0000-0000-0000000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(uuid::parse(bad), std::nullopt);
  }
}

TEST(UuidTest, NoRandomBytesIsTheMachinesFailure) {
  Disarm guard;
  sys::fault::arm(1, ENOSYS, false, sys::Call::getrandom);
  try {
    (void)uuid::freshIdentifier();
    FAIL() << "an identifier without random bytes";
  } catch (const SafeFolder::Failure& failure) {
    EXPECT_EQ(failure.error(), ENOSYS);
    EXPECT_EQ(failure.origin(), SafeFolder::Failure::Origin::target);
  }
  EXPECT_EQ(sys::fault::failures(), 1u);
  EXPECT_EQ(uuid::randomString().size(), 36u);
}

}  // namespace
}  // namespace orvane
