// The C interface over ShareInbox. Every entry point runs its body inside
// `guarded`, so no exception crosses into C; texts cross as bytes with their
// length, unchanged.
#include <OrvaneShareKit/orvane_share_kit.h>

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/InboxListing.hpp>
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The object behind the inbox handle. The two paths are stored as strings of their own, so
// orvane_inbox_root and orvane_inbox_snapshots can hand out plain pointers without allocating.
// Those pointers stay good until orvane_inbox_free.
struct orvane_inbox {
  orvane::ShareInbox inbox;
  std::string root;       // inbox.root().path()
  std::string snapshots;  // inbox.snapshots().path()
};

// A claimed request flattened into text the handle owns. orvane_request_item and orvane_request_id
// lend pointers into these strings, so nothing here may change once handle() has filled it in.
struct orvane_request {
  struct Item {
    orvane_item_kind kind;
    // Holds the path for a file, the absolute URL for a link, the text itself for a text, and the
    // name for the too-large and unsupported kinds.
    std::string value;
    // Set for ORVANE_ITEM_TOO_LARGE alone; the other kinds leave it 0.
    std::int64_t bytes = 0;
  };
  std::string id;
  double created = 0;
  std::vector<Item> items;
};

// The inbox as orvane_list_inbox found it. Later changes on disk do not show here, so an index
// keeps meaning the same entry until orvane_listing_free.
struct orvane_listing {
  struct Entry {
    orvane_request_state state;
    std::string name;
    double created = 0;
  };
  std::vector<Entry> entries;
};

namespace {

using orvane::ShareInbox;

// The number a C caller passed as an enumeration: C lets any int through,
// and C++ may not even load a value outside the enumerators' range as the
// enumeration type, so the bits are read as an int.
template <class Enumeration>
int numberOf(const Enumeration& value) noexcept {
  // The memcpy below reads four bytes where int has four; an enumeration built with a smaller
  // underlying type would be read past its end.
  static_assert(sizeof(Enumeration) == sizeof(int));
  int number = 0;
  std::memcpy(&number, &value, sizeof number);
  return number;
}

// An argument the caller got wrong: the call reports
// ORVANE_INVALID_ARGUMENT.
struct InvalidArgument {};

// Turns the outcome of a body into a status. The body's own return value passes through, which is
// how ORVANE_ABSENT travels without an exception. The named handlers must stay ahead of the last
// one, which folds everything else, SafeFolder::Failure included, into ORVANE_FAILED. Out pointers
// are left to the body: a throw keeps whatever it had written by then.
template <class Body>
orvane_status guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const InvalidArgument&) {
    return ORVANE_INVALID_ARGUMENT;
  } catch (const std::invalid_argument&) {
    return ORVANE_INVALID_ARGUMENT;
  } catch (const std::bad_alloc&) {
    return ORVANE_NO_MEMORY;
  } catch (...) {
    return ORVANE_FAILED;
  }
}

// For the few calls that give a static text: a failure gives the text
// "unknown" instead (only running out of memory the first time can fail).
template <class Body>
const char* guardedText(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return "unknown";
  }
}

// Gives a reference so that a body can check its pointers first and do its work afterwards. Called
// before any side effect, it makes a null out pointer fail while nothing has changed yet.
template <class T>
T& required(T* pointer) {
  if (!pointer) throw InvalidArgument{};
  return *pointer;
}

// The bytes of a (pointer, length) argument; NULL only for length 0.
std::string_view bytes(const char* data, std::size_t length) {
  // Null with length 0 gives an empty view, null with length 3 throws. Whether an empty text is
  // acceptable is left to the caller of this function.
  if (!data && length != 0) throw InvalidArgument{};
  return data ? std::string_view(data, length) : std::string_view();
}

// A path holds no NUL: one inside would name another file ("%00").
std::string absolutePath(const char* data, std::size_t length) {
  std::string path(bytes(data, length));
  // The empty path fails the first test too, so null with length 0 ends as an invalid argument
  // here.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) throw InvalidArgument{};
  return path;
}

// A `now` that is no time: a claim would judge every request expired and
// destroy it, a sweep would take every request for more than a day old.
double finiteTime(double now) {
  // NaN and both infinities are refused; any finite number passes, negative ones included.
  if (!std::isfinite(now)) throw InvalidArgument{};
  return now;
}

// A text the caller owns: malloc'ed, with a NUL after it, freed by
// orvane_string_free.
void giveText(std::string_view text, char** out, std::size_t* length) {
  // The extra byte for the NUL also means that an empty text asks for one byte, so the caller gets
  // a real pointer to free and not null.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  // The length leaves out the closing NUL. It is the true size where the text holds a NUL of its
  // own, since strlen would stop early. Both outputs are written only after the allocation
  // succeeded.
  if (length) *length = text.size();
}

ShareInbox::Limits limitsOf(const orvane_limits& limits) {
  ShareInbox::Limits result;
  result.maxItems = limits.max_items;
  result.maxTextLength = limits.max_text_length;
  result.maxURLLength = limits.max_url_length;
  result.maxFileBytes = limits.max_file_bytes;
  result.maxTotalBytes = limits.max_total_bytes;
  result.maxManifestBytes = limits.max_manifest_bytes;
  return result;
}

// The values are matched to the fields of orvane_limits by position, so this order must follow the
// C declaration. Two swapped fields of the same type would still compile.
orvane_limits limitsOf(const ShareInbox::Limits& limits) {
  return {limits.maxItems,      limits.maxTextLength,  limits.maxURLLength,
          limits.maxFileBytes,  limits.maxTotalBytes,  limits.maxManifestBytes};
}

// Takes the inbox over and returns a handle owned by the caller. The paths are read before the
// move because a braced list is evaluated left to right: read inside it, they would come from an
// inbox already moved from.
orvane_inbox* handle(ShareInbox inbox) {
  std::string root = inbox.root().path();
  std::string snapshots = inbox.snapshots().path();
  return new orvane_inbox{std::move(inbox), std::move(root), std::move(snapshots)};
}

// Copies everything out of the request, so the handle does not depend on it afterwards. Items keep
// their order, which orvane_request_item exposes as the index. The unique_ptr frees a half-built
// result when a copy runs out of memory; release() gives it up only at the end.
orvane_request* handle(const ShareInbox::Request& request) {
  auto result = std::make_unique<orvane_request>();
  result->id = request.id;
  result->created = request.created;
  result->items.reserve(request.items.size());
  for (const ShareInbox::Item& item : request.items) {
    if (const auto* file = item.as<ShareInbox::Item::File>()) {
      result->items.push_back({ORVANE_ITEM_FILE, file->url.path()});
    } else if (const auto* link = item.as<ShareInbox::Item::Link>()) {
      result->items.push_back({ORVANE_ITEM_LINK, link->url.absoluteString()});
    } else if (const auto* text = item.as<ShareInbox::Item::Text>()) {
      result->items.push_back({ORVANE_ITEM_TEXT, text->text});
    } else if (const auto* tooLarge = item.as<ShareInbox::Item::TooLarge>()) {
      result->items.push_back({ORVANE_ITEM_TOO_LARGE, tooLarge->name, tooLarge->bytes});
    } else if (const auto* unsupported = item.as<ShareInbox::Item::Unsupported>()) {
      result->items.push_back({ORVANE_ITEM_UNSUPPORTED, unsupported->name});
    }
  }
  return result.release();
}

// Every reason, in the order of the C numbers.
constexpr ShareInbox::ClaimReason allReasons[] = {
    ShareInbox::ClaimReason::delivered,      ShareInbox::ClaimReason::notRequestId,
    ShareInbox::ClaimReason::emptyEpoch,     ShareInbox::ClaimReason::noAccount,
    ShareInbox::ClaimReason::epochMismatch,  ShareInbox::ClaimReason::absent,
    ShareInbox::ClaimReason::held,           ShareInbox::ClaimReason::malformed,
    ShareInbox::ClaimReason::expired,        ShareInbox::ClaimReason::otherEpoch,
    ShareInbox::ClaimReason::snapshotExists, ShareInbox::ClaimReason::snapshotsNotPrivate,
    ShareInbox::ClaimReason::nothingLeft,    ShareInbox::ClaimReason::givenBack,
};

// The table has 14 entries, so the last C number must be 13. This catches a reason added on one
// side only, but not two entries in the wrong order: the order has to be kept by hand.
static_assert(std::size(allReasons) == ORVANE_CLAIM_GIVEN_BACK + 1);

// The C number of a reason: its place in allReasons.
orvane_claim_reason reasonOf(ShareInbox::ClaimReason reason) {
  // For example epochMismatch stands at place 4 and so gets the number 4.
  for (std::size_t number = 0; number < std::size(allReasons); ++number) {
    if (allReasons[number] == reason) return static_cast<orvane_claim_reason>(number);
  }
  // A reason that the table lacks is reported as absent, which keeps the result within the numbers
  // C knows.
  return ORVANE_CLAIM_ABSENT;
}

}  // namespace

extern "C" {

const char* orvane_version(void) { return orvane::config::version; }

double orvane_now(void) { return orvane::clock::now(); }

// The texts are indexed by the status number, so their order must match the C enumeration. They
// are literals, so nothing here can fail and no guard is needed. With five texts, 5 or -1 gives
// "unknown status".
const char* orvane_status_describe(orvane_status status) {
  static constexpr const char* texts[] = {"ok", "absent", "invalid argument", "out of memory", "failed"};
  const int number = numberOf(status);
  return number >= 0 && number < static_cast<int>(std::size(texts)) ? texts[number] : "unknown status";
}

const char* orvane_claim_reason_describe(orvane_claim_reason reason) {
  // If building the texts runs out of memory, the static stays uninitialised and the next call
  // tries again. Threads that arrive during the first build wait for it.
  return guardedText([&]() -> const char* {
    const int number = numberOf(reason);
    if (number < 0 || number >= static_cast<int>(std::size(allReasons))) return "unknown reason";
    // The C++ descriptions, each copied once into a NUL-terminated text that
    // lives as long as the library.
    static const std::vector<std::string> texts = [] {
      std::vector<std::string> all;
      for (ShareInbox::ClaimReason known : allReasons) all.emplace_back(ShareInbox::describe(known));
      return all;
    }();
    return texts[static_cast<std::size_t>(number)].c_str();
  });
}

// For texts made by giveText only, which come from malloc; null is fine. Texts lent by the inbox,
// request and listing handles belong to those handles and must not come here.
void orvane_string_free(char* text) { std::free(text); }

void orvane_limits_standard(orvane_limits* limits) {
  if (limits) *limits = limitsOf(ShareInbox::Limits::standard);
}

orvane_status orvane_inbox_shared(const char* application_name, std::size_t application_name_length,
                                  orvane_inbox** inbox) {
  return guarded([&] {
    // A reference to the caller's own pointer. It is assigned last, so on any status other than
    // ORVANE_OK the pointer keeps its old value.
    orvane_inbox*& out = required(inbox);
    std::optional<ShareInbox> shared = ShareInbox::shared(bytes(application_name, application_name_length));
    if (!shared) return ORVANE_ABSENT;
    out = handle(std::move(*shared));
    return ORVANE_OK;
  });
}

orvane_status orvane_inbox_new(const char* root, std::size_t root_length, const char* snapshots,
                               std::size_t snapshots_length, const orvane_limits* limits, orvane_inbox** inbox) {
  return guarded([&] {
    orvane_inbox*& out = required(inbox);
    std::optional<orvane::Url> snapshotsUrl;
    // A null `snapshots` means none was chosen, and its length is then ignored. A pointer to an
    // empty text is something else: absolutePath refuses it.
    if (snapshots) snapshotsUrl = orvane::Url::fileUrl(absolutePath(snapshots, snapshots_length), true);
    ShareInbox value(orvane::Url::fileUrl(absolutePath(root, root_length), true), std::move(snapshotsUrl),
                     limits ? limitsOf(*limits) : ShareInbox::Limits::standard);
    out = handle(std::move(value));
    return ORVANE_OK;
  });
}

// Requests and listings hold their own copies, so they may outlive the inbox they came from.
void orvane_inbox_free(orvane_inbox* inbox) { delete inbox; }

const char* orvane_inbox_root(const orvane_inbox* inbox, std::size_t* length) {
  // For a null inbox the length is left as it was, so the returned pointer has to be tested first.
  if (!inbox) return nullptr;
  if (length) *length = inbox->root.size();
  return inbox->root.c_str();
}

const char* orvane_inbox_snapshots(const orvane_inbox* inbox, std::size_t* length) {
  if (!inbox) return nullptr;
  if (length) *length = inbox->snapshots.size();
  return inbox->snapshots.c_str();
}

void orvane_inbox_limits(const orvane_inbox* inbox, orvane_limits* limits) {
  if (inbox && limits) *limits = limitsOf(inbox->inbox.limits());
}

orvane_status orvane_link(const char* id, std::size_t id_length, char** link, std::size_t* link_length) {
  return guarded([&] {
    // Checked ahead of the work, since giveText writes through `link` without testing it.
    required(link);
    giveText(ShareInbox::link(bytes(id, id_length)).absoluteString(), link, link_length);
    return ORVANE_OK;
  });
}

orvane_status orvane_request_id_from_link(const char* link, std::size_t link_length, char** id,
                                          std::size_t* id_length) {
  return guarded([&] {
    required(id);
    const std::optional<orvane::Url> url = orvane::Url::parse(bytes(link, link_length));
    // Text that does not parse as a URL and a URL without a request id end the same way, as
    // ORVANE_ABSENT and not as an invalid argument.
    const std::optional<std::string> found = url ? ShareInbox::requestId(*url) : std::nullopt;
    if (!found) return ORVANE_ABSENT;
    giveText(*found, id, id_length);
    return ORVANE_OK;
  });
}

int orvane_is_request_id(const char* text, std::size_t text_length) {
  if (!text) return 0;
  return ShareInbox::isRequestId(std::string_view(text, text_length)) ? 1 : 0;
}

orvane_status orvane_account_opened(const orvane_inbox* inbox, const char* key, std::size_t key_length,
                                    const char* remembered, std::size_t remembered_length, char** epoch,
                                    std::size_t* epoch_length) {
  return guarded([&] {
    const orvane_inbox& self = required(inbox);
    required(epoch);
    std::optional<std::string_view> rememberedEpoch;
    // A null `remembered` means no epoch is remembered; a non-null pointer with length 0 passes on
    // an epoch that is present but empty.
    if (remembered) rememberedEpoch = bytes(remembered, remembered_length);
    const std::optional<std::string> opened = self.inbox.accountOpened(bytes(key, key_length), rememberedEpoch);
    if (!opened) return ORVANE_ABSENT;
    giveText(*opened, epoch, epoch_length);
    return ORVANE_OK;
  });
}

orvane_status orvane_account_closed(const orvane_inbox* inbox) {
  return guarded([&] {
    // The throwing variant is used so that a failure reaches the caller as a status.
    required(inbox).inbox.accountClosedOrThrow();
    return ORVANE_OK;
  });
}

orvane_status orvane_ticket(const orvane_inbox* inbox, char** epoch, std::size_t* epoch_length) {
  return guarded([&] {
    const orvane_inbox& self = required(inbox);
    required(epoch);
    giveText(self.inbox.ticketOrThrow().epoch, epoch, epoch_length);
    return ORVANE_OK;
  });
}

orvane_status orvane_claim(const orvane_inbox* inbox, const char* id, std::size_t id_length, const char* epoch,
                           std::size_t epoch_length, double now, orvane_request** request,
                           orvane_claim_reason* reason, int* still_waits) {
  return guarded([&] {
    const orvane_inbox& self = required(inbox);
    orvane_request*& out = required(request);
    const std::string_view idBytes = bytes(id, id_length);
    const std::string_view epochBytes = bytes(epoch, epoch_length);
    // Every argument has been checked by the time the claim starts, finiteTime included, because a
    // claim can use the request up and could not be repeated after a late argument error.
    ShareInbox::ClaimOutcome outcome = self.inbox.claimWithReason(idBytes, epochBytes, finiteTime(now));
    // The copies are the caller's once claimed: a request that cannot be
    // handed over for want of memory is reported as such, its copies left
    // in the snapshots folder for the sweep.
    orvane_request* delivered = outcome.request ? handle(*outcome.request) : nullptr;
    // Both answers are optional and are written for ORVANE_ABSENT as well, where they tell why
    // nothing was delivered. When an exception ends the call they are left untouched, so they must
    // not be read after an error status.
    if (reason) *reason = reasonOf(outcome.reason);
    if (still_waits) *still_waits = outcome.stillWaits ? 1 : 0;
    if (!delivered) return ORVANE_ABSENT;
    out = delivered;
    return ORVANE_OK;
  });
}

void orvane_request_free(orvane_request* request) { delete request; }

const char* orvane_request_id(const orvane_request* request, std::size_t* length) {
  if (!request) return nullptr;
  if (length) *length = request->id.size();
  return request->id.c_str();
}

double orvane_request_created(const orvane_request* request) { return request ? request->created : 0; }

std::size_t orvane_request_item_count(const orvane_request* request) { return request ? request->items.size() : 0; }

orvane_status orvane_request_item(const orvane_request* request, std::size_t index, orvane_item* item) {
  return guarded([&] {
    const orvane_request& self = required(request);
    orvane_item& out = required(item);
    // Valid indexes run from 0 to the count less one, so a request without items refuses index 0
    // as well.
    if (index >= self.items.size()) return ORVANE_INVALID_ARGUMENT;
    const orvane_request::Item& found = self.items[index];
    // The text is lent, not copied: it lives until orvane_request_free and must not be passed to
    // orvane_string_free.
    out = {found.kind, found.value.c_str(), found.value.size(), found.bytes};
    return ORVANE_OK;
  });
}

orvane_status orvane_discard(const orvane_inbox* inbox, const char* id, std::size_t id_length) {
  return guarded([&] {
    const orvane_inbox& self = required(inbox);
    // ORVANE_OK says only that discard ended without an exception.
    self.inbox.discard(bytes(id, id_length));
    return ORVANE_OK;
  });
}

orvane_status orvane_sweep(const orvane_inbox* inbox, double now) {
  return guarded([&] {
    required(inbox).inbox.sweep(finiteTime(now));
    return ORVANE_OK;
  });
}

orvane_status orvane_list_inbox(const orvane_inbox* inbox, orvane_listing** listing) {
  return guarded([&] {
    const orvane_inbox& self = required(inbox);
    orvane_listing*& out = required(listing);
    auto result = std::make_unique<orvane_listing>();
    for (orvane::InboxEntry& entry : orvane::listInbox(self.inbox)) {
      // The starting value also covers a state outside the three cases, which would be listed as
      // pending.
      orvane_request_state state = ORVANE_STATE_PENDING;
      switch (entry.state) {
        case orvane::RequestState::writing: state = ORVANE_STATE_WRITING; break;
        case orvane::RequestState::pending: state = ORVANE_STATE_PENDING; break;
        case orvane::RequestState::claimed: state = ORVANE_STATE_CLAIMED; break;
      }
      result->entries.push_back({state, std::move(entry.name), entry.created});
    }
    // Handed over only once all entries are in: a failure before this frees the partial listing
    // and leaves the caller's pointer alone.
    out = result.release();
    return ORVANE_OK;
  });
}

void orvane_listing_free(orvane_listing* listing) { delete listing; }

std::size_t orvane_listing_count(const orvane_listing* listing) { return listing ? listing->entries.size() : 0; }

orvane_status orvane_listing_entry(const orvane_listing* listing, std::size_t index, orvane_entry* entry) {
  return guarded([&] {
    const orvane_listing& self = required(listing);
    orvane_entry& out = required(entry);
    if (index >= self.entries.size()) return ORVANE_INVALID_ARGUMENT;
    const orvane_listing::Entry& found = self.entries[index];
    // The name is lent by the listing and ends with orvane_listing_free, as item texts do with
    // their request.
    out = {found.state, found.name.c_str(), found.name.size(), found.created};
    return ORVANE_OK;
  });
}

}  // extern "C"
