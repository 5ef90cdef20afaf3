// Manifest decoding and the reading mapping: no crash, and every accepted
// item obeys the limits it was read under.
#include "FuzzCheck.hpp"
#include "Manifest.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <cstdint>
#include <string_view>

using orvane::ShareInbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = orvane::manifest::decode(bytes);
  ShareInbox::Limits limits;
  // The request-level checks a claim applies before mapping any item.
  if (!request || request->version != orvane::manifest::formatVersion ||
      static_cast<std::int64_t>(request->items.size()) > limits.maxItems) {
    return 0;
  }

  // Lowered only after the item count was checked against the default maxItems, which stays in
  // force below. At 64, even a short input can exceed the text and URL limits.
  limits.maxTextLength = 64;
  limits.maxURLLength = 64;
  std::int64_t restored = 0;
  // The callback touches no disk and always succeeds: index 3 gives a file URL for /restored/3. A
  // name must arrive already safe, so that safeFileName leaves it unchanged.
  auto items = orvane::manifest::items(*request, limits, [&](std::int64_t index, std::string_view name) {
    ORVANE_FUZZ_CHECK(index >= 0 && index < limits.maxItems);
    ORVANE_FUZZ_CHECK(ShareInbox::safeFileName(name) == name);
    ++restored;
    return std::optional<orvane::Url>(orvane::Url::fileUrl("/restored/" + std::to_string(index)));
  });

  // Summed over all text items, because maxTextLength bounds their total: two texts of 40
  // characters make 80 and would abort, though each is below 64.
  std::int64_t characters = 0;
  for (const auto& item : items) {
    if (auto text = item.as<ShareInbox::Item::Text>()) {
      characters += orvane::text::characterCount(text->text);
      ORVANE_FUZZ_CHECK(orvane::text::isValidUtf8(text->text));
    } else if (auto link = item.as<ShareInbox::Item::Link>()) {
      ORVANE_FUZZ_CHECK(!link->url.isFileUrl() && link->url.scheme().has_value());
      // Links are measured one by one and in bytes, unlike the texts.
      ORVANE_FUZZ_CHECK(static_cast<std::int64_t>(link->url.absoluteString().size()) <= limits.maxURLLength);
    } else if (auto large = item.as<ShareInbox::Item::TooLarge>()) {
      ORVANE_FUZZ_CHECK(large->bytes >= 1);
    } else if (auto other = item.as<ShareInbox::Item::Unsupported>()) {
      ORVANE_FUZZ_CHECK(!other->name.empty());
    }
  }
  ORVANE_FUZZ_CHECK(characters <= limits.maxTextLength);
  ORVANE_FUZZ_CHECK(static_cast<std::int64_t>(items.size()) <= limits.maxItems);
  // Not an equality, since items that needed no callback count too.
  ORVANE_FUZZ_CHECK(restored <= static_cast<std::int64_t>(items.size()));
  return 0;
}
