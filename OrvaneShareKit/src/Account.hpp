// The account record "account" in the inbox root.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::account {

// A reader accepts at most this many bytes; a longer record counts as none.
inline constexpr std::int64_t maxRecordBytes = 1024;

struct AccountState {
  std::string epoch;
  std::optional<std::string> key;  // present while an account is open
  bool operator==(const AccountState&) const = default;
};

// Compact JSON, "key" left out when absent. The writer sets no size limit.
std::string encode(const AccountState& state);
// Strict: one JSON object whose "epoch" is a string and whose "key" is a
// string, null or missing (null and missing both mean no key). Members of
// other names are ignored; anything else gives absent.
std::optional<AccountState> decode(std::string_view bytes);

// The record in `root`, or absent when it is missing or unreadable in any way
// (a link, not a regular file, over 1024 bytes, bad JSON).
std::optional<AccountState> readAccount(const SafeFolder& root) noexcept;

// Replaces the record through a temporary "account.<fresh id>" and one
// rename, so readers see the old record or the new one, never a part. True
// when the record read back holds exactly `epoch` and `key` (canonical
// equivalence). False when writing or renaming failed (the temporary is
// removed, the previous record untouched) or when the read-back differs (the
// new record stays; a record over 1024 bytes reads back as none). Nothing is
// flushed to stable storage and nothing is locked: of two racing writers the
// later rename wins.
bool writeAccount(std::string_view epoch, const std::optional<std::string>& key,
                  const SafeFolder& root) noexcept;

// The kit's text equality for epochs and keys (canonical equivalence).
bool sameText(std::string_view a, std::string_view b);

}  // namespace orvane::account
