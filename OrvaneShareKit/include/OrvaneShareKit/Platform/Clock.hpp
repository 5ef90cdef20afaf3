// Dates are seconds since 1970 as a double.
#pragma once

#include <OrvaneShareKit/Export.hpp>

namespace orvane::clock {

// The current wall-clock time.
ORVANE_KIT_API double now() noexcept;

// Earlier than any real date (the year 1 of the proleptic Gregorian calendar).
inline constexpr double distantPast = -62135596800.0;

}  // namespace orvane::clock
