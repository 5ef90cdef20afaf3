// orvane-inbox: every public operation of the kit from a shell, and the
// reference main application's session.
#include "CommandLine.hpp"
#include "Commands.hpp"
#include "Session.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

namespace {

constexpr int usageStatus = 2;
constexpr int failureStatus = 1;

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

int invoke(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = orvane::cli::parse(arguments);
  if (const auto* error = std::get_if<orvane::cli::UsageError>(&parsed)) {
    std::cerr << "orvane-inbox: " << error->message << "\nTry 'orvane-inbox --help'.\n";
    return usageStatus;
  }
  const orvane::cli::Context context{std::cin, std::cout, std::cerr,
                                     orvane::cli::session::stateHome(variable("XDG_STATE_HOME"), variable("HOME")),
                                     orvane::clock::now()};
  const int status = orvane::cli::run(std::get<orvane::cli::Invocation>(parsed), context);
  // A command that failed has said why already, its output's failure included.
  if (!std::cout.flush() && status == 0) {
    std::cerr << "orvane-inbox: standard output could not be written\n";
    return failureStatus;
  }
  return status;
}

}  // namespace

// Whatever goes wrong ends in one line on standard error and status 1, never
// in a stack trace or an abort.
int main(int argc, char** argv) {
  try {
    return invoke(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "orvane-inbox: " << failure.what() << '\n';
  } catch (...) {
    std::cerr << "orvane-inbox: unexpected failure\n";
  }
  return failureStatus;
}
