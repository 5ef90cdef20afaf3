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
// Texts come out as well-formed UTF-8 (ill-formed sequences become U+FFFD).
std::optional<ShareInbox::Item> validated(const ShareInbox::Item& item);

// The running text budget shared by writing and reading: absent when the
// budget is below 1 or the text is refused (budget unchanged); otherwise the
// validated text of at most `budget` characters, with the budget lowered by
// its character count. The text comes out as well-formed UTF-8.
std::optional<ShareInbox::Item> takeText(std::string_view text, std::int64_t& budget);

// The writing mapping of one non-file item: "url" = the absolute string,
// "text" = the text, "tooLarge"/"bytes" and "unsupported" with the name in
// safe form. A file item gives an entry without members (the reader drops
// it): files are placed by the writer, which records them with storedFile.
StoredItem storedItem(const ShareInbox::Item& item);

// The entry of a file placed at "files"/<index>/<safeName>.
StoredItem storedFile(std::int64_t index, std::string_view safeName);

// Compact UTF-8 JSON, absent members left out; "created" reads back as the
// same double. Texts must be well-formed UTF-8 (the writer repairs them).
// Throws std::invalid_argument when "created" is not finite: JSON has no
// such number, and the manifest could never be read back.
std::string encode(const StoredRequest& request);

// Strict decoding: any syntax error, missing or null required member, or
// wrong JSON type anywhere (an item that is not an object, "bytes" as a
// string) gives absent. Unknown members are ignored at both levels; null
// optional members are absent. Of duplicate members the last one counts.
// No request-level checks (see read).
std::optional<StoredRequest> decode(std::string_view bytes) noexcept;

// Reads "request.json" in `requestFolder` (SafeFolder::readFile: not a link,
// a FIFO or a folder, at most maxManifestBytes), decodes it and applies the
// request-level checks (version 4, at most maxItems items). Absent when the
// manifest is missing or fails any of these. The manifest is the store's own
// data: any other failure reading it (EIO, EINTR, EMFILE, ENFILE, ENOMEM
// ...) is thrown as the store's SafeFolder::Failure, and std::bad_alloc
// passes: those say nothing about the request.
std::optional<StoredRequest> read(const SafeFolder& requestFolder, const ShareInbox::Limits& limits);

// Turns a checked "file" value (canonical index below maxItems, name in safe
// form) into the URL of the delivered copy, or absent to drop the item.
using FileRestorer = std::function<std::optional<Url>(std::int64_t index, std::string_view name)>;

// The reading mapping: the accepted items in manifest order, the first
// present member of file, tooLarge, unsupported, url, text deciding each; a
// refused deciding member drops the item (no fallback to a later member).
// Texts share one running budget starting at limits.maxTextLength.
// `restoreFile` is called only for a checked "file" value; what it throws
// passes through.
std::vector<ShareInbox::Item> items(const StoredRequest& request, const ShareInbox::Limits& limits,
                                    const FileRestorer& restoreFile);

}  // namespace orvane::manifest
