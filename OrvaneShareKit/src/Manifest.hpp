// The request manifest "request.json": records, validation, encoding, strict
// decoding, and the mappings between manifest entries and inbox items.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::manifest {

inline constexpr std::int64_t formatVersion = 4;

// One manifest entry; every member optional, absent ones left out of JSON.
struct StoredItem {
  std::optional<std::string> file;         // "<index>/<name>" below "files"
  std::optional<std::string> url;          // a link's absolute string
  std::optional<std::string> text;
  std::optional<std::string> tooLarge;     // safe name
  std::optional<std::int64_t> bytes;       // with tooLarge
  std::optional<std::string> unsupported;  // safe name
  bool operator==(const StoredItem&) const = default;
};

// The whole manifest; all four members required.
struct StoredRequest {
  std::int64_t version = formatVersion;
  double created = 0;
  std::string epoch;
  std::vector<StoredItem> items;
  bool operator==(const StoredRequest&) const = default;
};

// The item, possibly shortened (texts trimmed and cut to
// ShareInbox::maxTextLength characters), or absent when not acceptable.
std::optional<ShareInbox::Item> validated(const ShareInbox::Item& item);

// The running text budget shared by writing and reading: absent when the
// budget is below 1 or the text is refused (budget unchanged); otherwise the
// validated text of at most `budget` characters, with the budget lowered by
// its character count.
std::optional<ShareInbox::Item> takeText(std::string_view text, std::int64_t& budget);

// The writing mapping of one non-file item (files are placed by the writer).
StoredItem storedItem(const ShareInbox::Item& item);

// Compact UTF-8 JSON; "created" reads back as the same double.
std::string encode(const StoredRequest& request);

// Strict decoding: any syntax error, missing or null required member, or
// wrong JSON type anywhere gives absent. Unknown members are ignored.
std::optional<StoredRequest> decode(std::string_view bytes);

// Opens "request.json" in `requestFolder` (regular file, not a link, at most
// maxManifestBytes), decodes it and applies the request-level checks
// (version 4, at most maxItems items). Absent on any failure.
std::optional<StoredRequest> read(const SafeFolder& requestFolder, const ShareInbox::Limits& limits) noexcept;

// Turns a checked "file" value (canonical index below maxItems, name in safe
// form) into the URL of the delivered copy, or absent to drop the item.
using FileRestorer = std::function<std::optional<Url>(std::int64_t index, std::string_view name)>;

// The reading mapping: the accepted items in manifest order, the first
// present member of file, tooLarge, unsupported, url, text deciding each.
std::vector<ShareInbox::Item> items(const StoredRequest& request, const ShareInbox::Limits& limits,
                                    const FileRestorer& restoreFile);

}  // namespace orvane::manifest
