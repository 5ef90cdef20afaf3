// Tests that arm the system-call seam hold one of these, so that the seam is
// disarmed when the test ends, however it ends (a failed ASSERT included).
#pragma once

#include "Platform/Syscalls.hpp"

namespace orvane::test {

struct Disarm {
  Disarm() = default;
  Disarm(const Disarm&) = delete;
  Disarm& operator=(const Disarm&) = delete;
  ~Disarm() { sys::fault::disarm(); }
};

}  // namespace orvane::test
