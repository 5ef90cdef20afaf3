#include "Account.hpp"

#include "FreshIdentifier.hpp"
#include "ItemStep.hpp"
#include "Layout.hpp"
#include "Platform/Json.hpp"
#include "StateFolders.hpp"

#include <OrvaneShareKit/AtomicFile.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace account {

std::string encode(const AccountState& state) {
  boost::json::object object;
  object["epoch"] = state.epoch;
  if (state.key) object["key"] = *state.key;
  return json::serialize(object);
}

std::optional<AccountState> decode(std::string_view bytes) {
  const std::optional<boost::json::value> value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::object& object = value->get_object();
  AccountState state;
  if (json::readString(object, "epoch", state.epoch) != json::Read::ok) return std::nullopt;
  std::string key;
  switch (json::readString(object, "key", key)) {
    case json::Read::ok:
      state.key = std::move(key);
      break;
    case json::Read::missing:
      break;
    case json::Read::wrongType:
      return std::nullopt;
  }
  return state;
}

bool meansNoRecord(const SafeFolder::Failure& failure) noexcept {
  if (failure.kind() != SafeFolder::Failure::Kind::system) return true;  // too large, not a regular file
  switch (failure.error()) {
    case ENOENT:   // missing (or no inbox root yet)
    case ENOTDIR:  // the root is a file or a link
    case ELOOP:    // a link
    case EISDIR:   // a folder
    case ESPIPE:   // a FIFO
    case ENXIO:    // a socket or device
      return true;
    default:
      return false;
  }
}

std::optional<AccountState> readAccount(const SafeFolder& root) {
  std::string bytes;
  try {
    bytes = root.readFile(layout::account, maxRecordBytes);
  } catch (const SafeFolder::Failure& failure) {
    if (meansNoRecord(failure)) return std::nullopt;
    // The store's own file: whatever stops it being read is the machine's.
    throw SafeFolder::Failure::system(failure.error(), SafeFolder::Failure::Origin::store);
  }
  return decode(bytes);
}

bool sameText(std::string_view a, std::string_view b) { return text::canonicallyEqual(a, b); }

namespace {

bool sameKey(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameText(*a, *b);
}

// Publishes `bytes` as the record by one rename of a complete temporary file
// ("account.<fresh id>"), so a reader sees the old record or the new one,
// never a part. On failure the temporary file is gone and the previous
// record untouched.
bool replaceRecord(const std::string& bytes, const SafeFolder& root) {
  try {
    atomicFile::replace(root, layout::account, bytes);
    return true;
  } catch (const SafeFolder::Failure&) {
    return false;
  }
}

}  // namespace

bool writeAccount(std::string_view epoch, const std::optional<std::string>& key, const SafeFolder& root) noexcept {
  try {
    if (!replaceRecord(encode(AccountState{std::string(epoch), key}), root)) return false;
    const std::optional<AccountState> stored = readAccount(root);
    return stored && sameText(stored->epoch, epoch) && sameKey(stored->key, key);
  } catch (...) {
    return false;
  }
}

}  // namespace account

namespace {

// True when the record is keyless already. A record that cannot be read
// (a fault of the machine) is closed anew: a fresh keyless epoch ends
// whatever account it held.
bool isClosed(const SafeFolder& root) noexcept {
  try {
    const std::optional<account::AccountState> state = account::readAccount(root);
    return state && !state->key;
  } catch (...) {
    return false;
  }
}

// Makes the record keyless with a fresh epoch. Where that cannot be written
// (no inode or block left for the temporary, no descriptor, a failed flush),
// the record is removed, which needs no space, and the root flushed: ticket()
// gives the empty epoch until the next accountOpened, and nothing shared
// meanwhile is delivered. Where the removal or that flush fails too (a
// read-only or failing disk), the open record stays, or may come back after
// a power cut: nothing more can be done, and that fault is returned.
std::optional<ShareInbox::MachineFault> closeRecord(const SafeFolder& root) noexcept {
  std::optional<ShareInbox::MachineFault> fault;
  try {
    atomicFile::replace(root, layout::account, account::encode({uuid::freshIdentifier(), std::nullopt}));
    return std::nullopt;
  } catch (...) {
    fault = asMachineFault();
  }
  root.remove(layout::account);
  if (!root.isGone(layout::account)) return fault ? fault : ShareInbox::MachineFault(EIO, "the record stays");
  try {
    root.flush();
  } catch (...) {
    return asMachineFault();
  }
  return std::nullopt;
}

// True unless the record says that no account is open: it holds a key (an
// account opened since the close, or one the close could not end), or it
// cannot be read.
bool accountMayBeOpen(const SafeFolder& root) noexcept {
  try {
    const std::optional<account::AccountState> state = account::readAccount(root);
    return state && state->key;
  } catch (...) {
    return true;
  }
}

// Removes every entry of the state folder `name`; a missing folder is fine.
// Each goes by layout::removeRequest, the one removal of a request that
// respects a running claim. The record is looked at after the listing: each
// entry listed was begun under a ticket taken before, so while no account is
// open, each is a closed account's; once one is open (opened again since, or
// never closed), the listing may hold its shares, and the folder stays.
void empty(const SafeFolder& root, std::string_view name) noexcept {
  const std::shared_ptr<SafeFolder> folder = layout::existingFolder(root, name);
  if (!folder) return;
  const std::vector<std::string> entries = folder->entries();
  if (accountMayBeOpen(root)) return;
  for (const std::string& entry : entries) layout::removeRequest(*folder, entry);
}

}  // namespace

ShareInbox::Ticket ShareInbox::ticket() const noexcept {
  try {
    return ticketOrThrow();
  } catch (...) {
    return Ticket{};
  }
}

ShareInbox::Ticket ShareInbox::ticketOrThrow() const try {
  std::shared_ptr<SafeFolder> root;
  try {
    root = SafeFolder::open(root_, SafeFolder::Create::no);
  } catch (const SafeFolder::Failure& failure) {
    if (account::meansNoRecord(failure)) return Ticket{};
    throw SafeFolder::Failure::system(failure.error(), SafeFolder::Failure::Origin::store);
  }
  if (std::optional<account::AccountState> state = account::readAccount(*root)) {
    return Ticket{std::move(state->epoch)};
  }
  return Ticket{};
} catch (...) {
  // The one public form of a fault of the machine, as write throws it.
  if (std::optional<MachineFault> fault = asMachineFault()) throw *fault;
  throw;
}

std::optional<std::string> ShareInbox::accountOpened(std::string_view key,
                                                     std::optional<std::string_view> remembered) const noexcept {
  // The record is JSON, which holds UTF-8 only: such a key would replace the
  // record with one no reader accepts. Repairing it instead would give two
  // different keys one account.
  if (!text::isValidUtf8(key)) return std::nullopt;
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(root_, SafeFolder::Create::ifMissing);
    if (remembered && !remembered->empty()) {
      std::optional<account::AccountState> state = account::readAccount(*root);
      if (state && state->key && account::sameText(*state->key, key) &&
          account::sameText(state->epoch, *remembered)) {
        return std::move(state->epoch);
      }
    }
    std::string epoch = uuid::freshIdentifier();
    if (account::writeAccount(epoch, std::string(key), *root)) return epoch;
  } catch (...) {
  }
  return std::nullopt;
}

void ShareInbox::accountClosed() const noexcept {
  try {
    accountClosedOrThrow();
  } catch (...) {
  }
}

void ShareInbox::accountClosedOrThrow() const {
  std::shared_ptr<SafeFolder> root;
  try {
    root = SafeFolder::open(root_, SafeFolder::Create::ifMissing);
  } catch (...) {
    if (std::optional<MachineFault> fault = asMachineFault()) throw *fault;
    throw;
  }
  const std::optional<MachineFault> left = isClosed(*root) ? std::nullopt : closeRecord(*root);
  // The emptying needs no flush: the record that closed the account is on
  // stable storage before it starts (or there is no record), so a request
  // that a power cut brings back carries an epoch that no record holds any
  // more and that accountOpened never returns again: no claim delivers it,
  // and the next accountClosed or sweep takes it.
  empty(*root, layout::writing);
  empty(*root, layout::pending);
  if (left) throw *left;
}

}  // namespace orvane
