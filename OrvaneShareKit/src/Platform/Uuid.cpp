#include <OrvaneShareKit/Platform/Uuid.hpp>

#include "SystemCalls/Syscalls.hpp"

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <uuid/uuid.h>

namespace orvane::uuid {

std::string randomString() {
  // The kernel's random bytes, one call: sixteen bytes never come short once
  // the pool is ready, and before that the call waits for it.
  uuid_t value;
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = sys::getrandom(value + filled, sizeof value - filled, 0);
    if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(got);
  }
  // RFC 4122: version 4 (random) in the high nibble of byte 6, the variant
  // 10 in the two high bits of byte 8.
  value[6] = static_cast<unsigned char>((value[6] & 0x0F) | 0x40);
  value[8] = static_cast<unsigned char>((value[8] & 0x3F) | 0x80);
  char text[37];
  uuid_unparse_upper(value, text);
  return std::string(text, 36);
}

std::optional<std::string> parse(std::string_view text) {
  // uuid_parse accepts exactly 36 characters with the four hyphens; it reads a
  // terminated string, so the length is checked first.
  if (text.size() != 36) return std::nullopt;
  std::string terminated(text);
  uuid_t value;
  if (uuid_parse(terminated.c_str(), value) != 0) return std::nullopt;
  char canonical[37];
  uuid_unparse_upper(value, canonical);
  return std::string(canonical, 36);
}

}  // namespace orvane::uuid
