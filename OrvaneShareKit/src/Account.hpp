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

// The record in `root`, or absent when there is none: it is missing, or
// unreadable as a record (a link, a folder, a FIFO or anything else than a
// regular file, over 1024 bytes, bad JSON). A fault of the machine while
// reading it is never "no record": it is thrown as SafeFolder::Failure with
// Origin::target (EIO, EINTR, EMFILE, ENFILE, ENOMEM, EACCES ... at its open
// or read), or std::bad_alloc.
std::optional<AccountState> readAccount(const SafeFolder& root);

// True when `failure`, met while opening the inbox root or reading the
// record, means that there is no record rather than a fault of the machine.
bool meansNoRecord(const SafeFolder::Failure& failure) noexcept;

// Replaces the record by atomicFile::replace (a temporary "account.<fresh
// id>", flushed, renamed, the root flushed), so readers see the old record or
// the new one, never a part, also after a power cut. True when the record
// read back holds exactly `epoch` and `key` (canonical equivalence): it is
// then on stable storage. False when writing, flushing or renaming failed
// (the temporary is removed; the previous record untouched, unless the last
// flush failed) or when the read-back differs or fails (the new record stays;
// a record over 1024 bytes reads back as none). Nothing is locked: of two
// racing writers the later rename wins.
bool writeAccount(std::string_view epoch, const std::optional<std::string>& key,
                  const SafeFolder& root) noexcept;

// The kit's text equality for epochs and keys (canonical equivalence).
bool sameText(std::string_view a, std::string_view b);

}  // namespace orvane::account
