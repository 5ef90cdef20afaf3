// Request identifiers: exactly the lower-case canonical UUID texts.
#include "FuzzCheck.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool expected = false;
  if (auto canonical = orvane::uuid::parse(text)) {
    std::string lower = *canonical;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    expected = lower == text;
  }
  ORVANE_FUZZ_CHECK(orvane::ShareInbox::isRequestId(text) == expected);
  return 0;
}
