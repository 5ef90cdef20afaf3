// Request identifiers: exactly the lower-case canonical UUID texts; and the
// links that carry them: requestId gives an identifier exactly for a text
// that is link(id) but for the case of its scheme and host.
#include "FuzzCheck.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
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
  if (expected) ORVANE_FUZZ_CHECK(orvane::ShareInbox::requestId(orvane::ShareInbox::link(text)) == text);

  if (auto url = orvane::Url::parse(text)) {
    if (auto id = orvane::ShareInbox::requestId(*url)) {
      ORVANE_FUZZ_CHECK(orvane::ShareInbox::isRequestId(*id));
      const std::string link = orvane::ShareInbox::link(*id).absoluteString();
      std::string folded(text);
      const std::size_t authorityEnd = link.size() - id->size();
      std::transform(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(std::min(authorityEnd, folded.size())),
                     folded.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      ORVANE_FUZZ_CHECK(folded == link);
    }
  }
  return 0;
}
