// The request manifest: validation, the writing and reading mappings, and the
// JSON form of "request.json".
#include "Manifest.hpp"

#include "ItemStep.hpp"
#include "Layout.hpp"
#include "Platform/Json.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace orvane::manifest {

using Item = ShareInbox::Item;

namespace {

// Joins several lambdas into one visitor for std::visit. None of the visitors here has a catch-all
// lambda, so a new alternative in the item variant stops the build until it is handled.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// In safe form: safeFileName gives the name back, compared under canonical
// equivalence (the kit's text equality).
bool isSafeName(std::string_view name) {
  return text::canonicallyEqual(ShareInbox::safeFileName(name), name);
}

struct CountedText {
  std::string text;
  std::int64_t characters = 0;
};

// The text rule of validation for well-formed `value`, with the character
// count of the result so that the running budget needs no second count.
std::optional<CountedText> validatedText(std::string_view value) {
  // Trimming comes before the empty test, so text of nothing but whitespace is refused.
  CountedText result{text::trimmed(value), 0};
  if (result.text.empty()) return std::nullopt;
  result.characters = text::characterCount(result.text);
  if (result.characters > ShareInbox::maxTextLength) {
    // The cut follows the trim and the text is not trimmed again. The count is then known to be
    // the limit and needs no second pass.
    result.text = text::prefix(result.text, ShareInbox::maxTextLength);
    result.characters = ShareInbox::maxTextLength;
  }
  return result;
}

}  // namespace

// Gives back an acceptable item or nothing. Only text is changed on the way: repaired, trimmed and
// shortened. The other kinds are returned as they came.
std::optional<Item> validated(const Item& item) {
  return std::visit(
      Overloaded{
          [&](const Item::File& file) -> std::optional<Item> {
            if (!file.url.isFileUrl()) return std::nullopt;
            return item;
          },
          [&](const Item::Link& link) -> std::optional<Item> {
            // A link needs a scheme, and a file URL is refused here because it belongs to the File
            // kind.
            if (link.url.isFileUrl() || !link.url.scheme()) return std::nullopt;
            return item;
          },
          [](const Item::Text& value) -> std::optional<Item> {
            // Repair must come first, since validatedText expects well-formed input.
            std::optional<CountedText> kept = validatedText(text::repairedUtf8(value.text));
            if (!kept) return std::nullopt;
            return Item::text(std::move(kept->text));
          },
          [&](const Item::TooLarge& tooLarge) -> std::optional<Item> {
            if (tooLarge.bytes < 1) return std::nullopt;
            return item;
          },
          [&](const Item::Unsupported& unsupported) -> std::optional<Item> {
            if (unsupported.name.empty()) return std::nullopt;
            return item;
          },
      },
      item.value);
}

// Cuts to the remaining budget before trimming, then charges only what was kept. With a budget of
// 10, two spaces followed by "hello world" are cut to two spaces and "hello wo", trimmed to 8
// characters, and leave 2. Text that trims to nothing costs nothing. The text is not repaired
// here, so it must already be well-formed.
std::optional<Item> takeText(std::string_view text, std::int64_t& budget) {
  if (budget < 1) return std::nullopt;
  std::optional<CountedText> kept = validatedText(text::prefix(text, budget));
  if (!kept) return std::nullopt;
  budget -= kept->characters;
  return Item::text(std::move(kept->text));
}

// A File item comes back with no member set, because its entry needs an index and a safe name that
// the item alone does not give; storedFile builds that one. Written as it is, the empty entry
// would be dropped by readItem.
StoredItem storedItem(const Item& item) {
  StoredItem stored;
  std::visit(Overloaded{
                 [](const Item::File&) {},
                 [&](const Item::Link& link) { stored.url = link.url.absoluteString(); },
                 [&](const Item::Text& value) { stored.text = value.text; },
                 [&](const Item::TooLarge& tooLarge) {
                   // The name is made safe before it is stored because readItem refuses one that
                   // is not in safe form.
                   stored.tooLarge = ShareInbox::safeFileName(tooLarge.name);
                   stored.bytes = tooLarge.bytes;
                 },
                 [&](const Item::Unsupported& unsupported) {
                   stored.unsupported = ShareInbox::safeFileName(unsupported.name);
                 },
             },
             item.value);
  return stored;
}

StoredItem storedFile(std::int64_t index, std::string_view safeName) {
  StoredItem stored;
  // Index 3 and "a.txt" give "3/a.txt". restoredFile takes this apart at the first slash and
  // refuses a second one, so the name must not contain any.
  stored.file = std::to_string(index) + "/" + std::string(safeName);
  return stored;
}

// ---------------------------------------------------------------------------
// JSON form

namespace {

namespace bj = boost::json;

template <class T>
void putOptional(bj::object& object, std::string_view key, const std::optional<T>& value) {
  // An absent value leaves its key out altogether instead of writing a null.
  if (value) object.emplace(key, *value);
}

bj::object encodedItem(const StoredItem& item) {
  bj::object object;
  putOptional(object, "file", item.file);
  putOptional(object, "url", item.url);
  putOptional(object, "text", item.text);
  putOptional(object, "tooLarge", item.tooLarge);
  putOptional(object, "bytes", item.bytes);
  putOptional(object, "unsupported", item.unsupported);
  return object;
}

// Reads an optional member into `out`; false only for a wrong JSON type.
template <class T>
bool readOptional(const bj::object& object, std::string_view key, std::optional<T>& out) {
  T value{};
  json::Read result;
  if constexpr (std::is_same_v<T, std::string>) {
    result = json::readString(object, key, value);
  } else {
    result = json::readInt64(object, key, value);
  }
  // A missing member leaves `out` empty and still counts as success, so decodedItem accepts an
  // object with none of the known members.
  if (result == json::Read::ok) out = std::move(value);
  return result != json::Read::wrongType;
}

std::optional<StoredItem> decodedItem(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  StoredItem item;
  if (!readOptional(*object, "file", item.file) || !readOptional(*object, "url", item.url) ||
      !readOptional(*object, "text", item.text) || !readOptional(*object, "tooLarge", item.tooLarge) ||
      !readOptional(*object, "bytes", item.bytes) || !readOptional(*object, "unsupported", item.unsupported)) {
    return std::nullopt;
  }
  return item;
}

// Null when the key is absent or its value is not an array. The pointer refers into `object` and
// is valid only as long as that lives.
const bj::array* requiredArray(const bj::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : found->value().if_array();
}

std::optional<StoredRequest> decodedRequest(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  StoredRequest request;
  // All three members are required, but the version's value is not judged here: decode() accepts
  // any number, and read() compares it with formatVersion.
  if (json::readInt64(*object, "version", request.version) != json::Read::ok ||
      json::readDouble(*object, "created", request.created) != json::Read::ok ||
      json::readString(*object, "epoch", request.epoch) != json::Read::ok) {
    return std::nullopt;
  }
  const bj::array* items = requiredArray(*object, "items");
  if (!items) return std::nullopt;
  request.items.reserve(items->size());
  for (const bj::value& entry : *items) {
    std::optional<StoredItem> item = decodedItem(entry);
    // One item of the wrong JSON type rejects the whole request, whereas a well-typed item with
    // unusable content is dropped alone, later, in items().
    if (!item) return std::nullopt;
    request.items.push_back(std::move(*item));
  }
  return request;
}

}  // namespace

std::string encode(const StoredRequest& request) {
  // JSON has no number for NaN or infinity, so this is refused before anything is built.
  if (!std::isfinite(request.created)) throw std::invalid_argument("manifest: \"created\" is not finite");
  bj::array items;
  items.reserve(request.items.size());
  for (const StoredItem& item : request.items) items.emplace_back(encodedItem(item));
  bj::object object;
  object.emplace("version", request.version);
  object.emplace("created", request.created);
  object.emplace("epoch", request.epoch);
  object.emplace("items", std::move(items));
  return json::serialize(object);
}

namespace {

// decode() with an allocation failure passed through.
std::optional<StoredRequest> decodedBytes(std::string_view bytes) {
  std::optional<bj::value> value = json::parse(bytes);
  if (!value) return std::nullopt;
  return decodedRequest(*value);
}

}  // namespace

// Running out of memory also comes back as nothing here and cannot be told from malformed input.
// read() calls decodedBytes instead to keep the two apart.
std::optional<StoredRequest> decode(std::string_view bytes) noexcept {
  try {
    return decodedBytes(bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<StoredRequest> read(const SafeFolder& requestFolder, const ShareInbox::Limits& limits) {
  // A missing or oversized manifest gives nothing, while a failing read is thrown as the store's
  // fault. The size limit applies before any parsing.
  const std::optional<std::string> bytes =
      storeStep([&] { return requestFolder.readFile(layout::manifest, limits.maxManifestBytes); });
  if (!bytes) return std::nullopt;
  std::optional<StoredRequest> request;
  try {
    request = decodedBytes(*bytes);
  } catch (const std::bad_alloc&) {
    // Passed on because it is the machine's fault; returning nothing would make an intact request
    // look broken.
    throw;
  } catch (...) {
    return std::nullopt;
  }
  if (!request || request->version != formatVersion) return std::nullopt;
  // Exactly maxItems is accepted. One more refuses the request as a whole; the list is not
  // shortened.
  if (static_cast<std::int64_t>(request->items.size()) > limits.maxItems) return std::nullopt;
  return request;
}

// ---------------------------------------------------------------------------
// Reading mapping

namespace {

// The index of a "file" value: canonical decimal (no sign, no leading zero
// except a lone 0) below maxItems.
std::optional<std::int64_t> fileIndex(std::string_view text, std::int64_t maxItems) {
  std::int64_t index = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  // Refuses empty text, a number too large for 64 bits, and trailing characters as in "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Writing the number back exposes other spellings: "007" returns as "7" and "-0" as "0". "-1"
  // survives this, so the range test below still has to check the sign.
  if (std::to_string(index) != text) return std::nullopt;
  if (index < 0 || index >= maxItems) return std::nullopt;
  return index;
}

std::optional<Item> restoredFile(std::string_view value, const ShareInbox::Limits& limits,
                                 const FileRestorer& restoreFile) {
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = value.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> index = fileIndex(value.substr(0, slash), limits.maxItems);
  // Both parts are checked before the callback runs, so restoreFile is handed only an index within
  // range and a name in safe form.
  if (!index || !isSafeName(name)) return std::nullopt;
  std::optional<Url> copy = restoreFile(*index, name);
  if (!copy) return std::nullopt;
  return Item::file(std::move(*copy));
}

std::optional<Item> readLink(std::string_view value, const ShareInbox::Limits& limits) {
  if (text::utf8Length(value) > limits.maxURLLength) return std::nullopt;
  std::optional<Url> url = Url::parse(value);
  if (!url) return std::nullopt;
  // Ends in validated(), so a stored file URL or one without a scheme is refused by the same rule
  // as any other link.
  return validated(Item::url(std::move(*url)));
}

std::optional<Item> readItem(const StoredItem& stored, const ShareInbox::Limits& limits, std::int64_t& textBudget,
                             const FileRestorer& restoreFile) {
  // When several members are set, the first in this order decides: file, tooLarge, unsupported,
  // url, text. There is no falling back: an entry with a bad file value and a good text yields
  // nothing.
  if (stored.file) return restoredFile(*stored.file, limits, restoreFile);
  if (stored.tooLarge) {
    if (!isSafeName(*stored.tooLarge) || !stored.bytes || *stored.bytes < 1) return std::nullopt;
    return Item::tooLarge(*stored.tooLarge, *stored.bytes);
  }
  if (stored.unsupported) {
    if (stored.unsupported->empty() || !isSafeName(*stored.unsupported)) return std::nullopt;
    return Item::unsupported(*stored.unsupported);
  }
  if (stored.url) return readLink(*stored.url, limits);
  if (stored.text) return takeText(*stored.text, textBudget);
  return std::nullopt;
}

}  // namespace

std::vector<Item> items(const StoredRequest& request, const ShareInbox::Limits& limits,
                        const FileRestorer& restoreFile) {
  std::vector<Item> result;
  // One budget serves all texts of the request, in stored order. With a limit of 100, trimmed
  // texts of 70, 50 and 20 characters give 70, then 30, and the third is dropped.
  std::int64_t textBudget = limits.maxTextLength;
  for (const StoredItem& stored : request.items) {
    // Unusable entries are skipped and the rest keep their order, so a position in the result need
    // not match the position in the request.
    if (std::optional<Item> item = readItem(stored, limits, textBudget, restoreFile)) {
      result.push_back(std::move(*item));
    }
  }
  return result;
}

}  // namespace orvane::manifest
