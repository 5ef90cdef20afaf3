/*
 * Reads the system's wall clock as seconds since 1970, fraction included, in one double.
 */
#include <OrvaneShareKit/Platform/Clock.hpp>

#include <time.h>

namespace orvane::clock {

double now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace orvane::clock
