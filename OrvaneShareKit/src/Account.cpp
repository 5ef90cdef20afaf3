#include "Account.hpp"

#include "Layout.hpp"
#include "Platform/Json.hpp"
#include "StateFolders.hpp"

#include <OrvaneShareKit/AtomicFile.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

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

std::optional<AccountState> readAccount(const SafeFolder& root) noexcept {
  try {
    return decode(root.readFile(layout::account, maxRecordBytes));
  } catch (...) {
    return std::nullopt;
  }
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

// Removes every entry of the state folder `name`; a missing folder is fine.
void empty(const SafeFolder& root, std::string_view name) noexcept {
  const std::shared_ptr<SafeFolder> folder = layout::existingFolder(root, name);
  if (!folder) return;
  for (const std::string& entry : folder->entries()) layout::removeRequest(*folder, entry);
}

}  // namespace

ShareInbox::Ticket ShareInbox::ticket() const noexcept {
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(root_, false);
    if (std::optional<account::AccountState> state = account::readAccount(*root)) {
      return Ticket{std::move(state->epoch)};
    }
  } catch (...) {
  }
  return Ticket{};
}

std::optional<std::string> ShareInbox::accountOpened(std::string_view key,
                                                     std::optional<std::string_view> remembered) const noexcept {
  // The record is JSON, which holds UTF-8 only: such a key would replace the
  // record with one no reader accepts. Repairing it instead would give two
  // different keys one account.
  if (!text::isValidUtf8(key)) return std::nullopt;
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(root_, true);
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
  std::shared_ptr<SafeFolder> root;
  try {
    root = SafeFolder::open(root_, true);
  } catch (...) {
    return;
  }
  // The folders are emptied whatever becomes of the record.
  try {
    const std::optional<account::AccountState> state = account::readAccount(*root);
    if (!state || state->key) account::writeAccount(uuid::freshIdentifier(), std::nullopt, *root);
  } catch (...) {
  }
  empty(*root, layout::writing);
  empty(*root, layout::pending);
}

}  // namespace orvane
