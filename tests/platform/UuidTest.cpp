// The UUID piece is below the safe folder: its own failure is a
// std::system_error, which only the kit's fresh identifier turns into the
// kit's failure.
#include "SystemCalls/Syscalls.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace orvane {
namespace {

TEST(UuidLayerTest, NoRandomBytesIsAPlatformErrorBelowTheKit) {
  const sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::getrandom}, .error = EAGAIN});
  try {
    (void)uuid::randomString();
    FAIL() << "a UUID without random bytes";
  } catch (const SafeFolder::Failure& failure) {
    FAIL() << "the platform threw the kit's failure: " << failure.what();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EAGAIN, std::generic_category()));
  }
  EXPECT_EQ(armed.failures(), 1u);
}

}  // namespace
}  // namespace orvane
