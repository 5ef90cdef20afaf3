// Runs one parsed command against the kit and prints its result.
#pragma once

#include "CommandLine.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>

#include <istream>
#include <optional>
#include <ostream>

namespace orvane::cli {

// What a command may use of the process beyond its arguments.
struct Context {
  std::istream& in;                 // the account key when KEY is "-"
  std::ostream& out;                // results: identifiers, epochs, JSON lines
  std::ostream& err;                // one-line reasons
  std::optional<Url> stateHome;     // where the session is kept; absent: no session possible
  double clockNow = 0;              // the time when --now is not given
};

// The exit status: 0 on success, 1 when the operation gave nothing or
// failed (a reason on `err`). Relative paths are made
// absolute against the current directory. Throws only what the kit or the
// streams throw unexpectedly; main() turns that into status 1.
int run(const Invocation& invocation, const Context& context);

}  // namespace orvane::cli
