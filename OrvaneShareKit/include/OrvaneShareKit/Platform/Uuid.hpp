// Random UUIDs.
#pragma once

#include <OrvaneShareKit/Export.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::uuid {

// The canonical text of a fresh random (RFC 4122 version 4) UUID: 36
// characters, upper-case hexadecimal, hyphens at 8, 13, 18 and 23; 122 bits
// from the kernel's random source. Throws std::system_error (the errno, in
// std::generic_category) when the kernel gives no random bytes.
ORVANE_KIT_API std::string randomString();

// The canonical upper-case text of `text` when it is a canonical UUID text in
// either case (36 characters with the four hyphens); absent otherwise.
ORVANE_KIT_API std::optional<std::string> parse(std::string_view text);

// True when `text` has the shape of the kit's fresh identifiers: 36
// characters, lower-case hexadecimal digits with hyphens at 8, 13, 18 and 23
// (version and variant are not checked).
inline bool isLowerCaseText(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const bool valid = hyphenPlace ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!valid) return false;
  }
  return true;
}

}  // namespace orvane::uuid
