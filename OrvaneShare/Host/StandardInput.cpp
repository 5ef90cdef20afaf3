/*
 * Reads standard input to its end and returns the text as alternative 0 or the reason for refusal
 * as alternative 1; both are strings, so only the index tells them apart.
 */
#include "StandardInput.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <unistd.h>

#include <cstddef>

namespace orvane::host {
namespace {

// The most of standard input "-" takes: far beyond any text the inbox keeps.
constexpr std::size_t maxStandardInput = 16 * 1024 * 1024;

std::variant<std::string, std::string> refused(const char* reason) {
  return std::variant<std::string, std::string>(std::in_place_index<1>, reason);
}

}  // namespace

std::variant<std::string, std::string> readStandardInput() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) return refused("standard input cannot be read");
    // Tested before appending: exactly 16777216 bytes pass, one more is refused.
    if (bytes.size() + static_cast<std::size_t>(got) > maxStandardInput) {
      return refused("standard input holds more than 16 MiB");
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked on the whole text, since a read may end inside a multi-byte character.
  if (!text::isValidUtf8(bytes)) return refused("standard input is not valid UTF-8");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
}

}  // namespace orvane::host
