// Safe file names: whatever the display name, the result is one valid
// component of at most 200 bytes, well-formed UTF-8, and already safe.
#include "FuzzCheck.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string safe = orvane::ShareInbox::safeFileName(name);
  ORVANE_FUZZ_CHECK(!safe.empty() && safe.size() <= 200);
  ORVANE_FUZZ_CHECK(safe.find_first_of(std::string_view("/:\0", 3)) == std::string::npos);
  ORVANE_FUZZ_CHECK(safe.front() != '.');
  ORVANE_FUZZ_CHECK(orvane::text::isValidUtf8(safe));
  ORVANE_FUZZ_CHECK(orvane::ShareInbox::safeFileName(safe) == safe);
  bool valid = true;
  try {
    orvane::SafeFolder::checkName(safe);
  } catch (const orvane::SafeFolder::Failure&) {
    valid = false;
  }
  ORVANE_FUZZ_CHECK(valid);
  return 0;
}
