// The inbox: the hand-off store between the share extension and the main
// application. A ShareInbox is a plain value (where the inbox is, where
// claimed copies go, which limits apply); every operation opens what it needs
// through SafeFolder and lets go of it before returning.
#pragma once

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/Platform/FileManager.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane {

class ORVANE_KIT_API ShareInbox {
 public:
  // Bounds applied by the inbox operations.
  struct Limits {
    std::int64_t maxItems = 20;                  // items kept in one request
    std::int64_t maxTextLength = 100000;         // characters of text in one request
    std::int64_t maxURLLength = 8192;            // UTF-8 bytes of one link
    std::int64_t maxFileBytes = 524288000;       // bytes of one file (500 MiB)
    std::int64_t maxTotalBytes = 2147483648;     // bytes of all files of one request
    std::int64_t maxManifestBytes = 1048576;     // bytes of one "request.json"

    static const Limits standard;
    bool operator==(const Limits&) const = default;
  };

  // One shared thing.
  struct Item {
    struct File { Url url; bool operator==(const File&) const = default; };
    struct Link { Url url; bool operator==(const Link&) const = default; };
    struct Text { std::string text; bool operator==(const Text&) const = default; };
    struct TooLarge {
      std::string name;
      std::int64_t bytes = 0;
      bool operator==(const TooLarge&) const = default;
    };
    struct Unsupported { std::string name; bool operator==(const Unsupported&) const = default; };

    std::variant<File, Link, Text, TooLarge, Unsupported> value;

    // A file on disk: a staged file, or in a claimed request its copy.
    static Item file(Url url) { return {File{std::move(url)}}; }
    // A link.
    static Item url(Url url) { return {Link{std::move(url)}}; }
    // A piece of text.
    static Item text(std::string text) { return {Text{std::move(text)}}; }
    // A file not taken because it exceeded maxFileBytes: safe name and size.
    static Item tooLarge(std::string name, std::int64_t bytes) { return {TooLarge{std::move(name), bytes}}; }
    // An attachment of a kind the extension does not take.
    static Item unsupported(std::string name) { return {Unsupported{std::move(name)}}; }

    template <class Kind> const Kind* as() const noexcept { return std::get_if<Kind>(&value); }
    bool operator==(const Item&) const = default;
  };

  // A claimed request.
  struct Request {
    std::string id;
    double created = 0;
    std::vector<Item> items;
    bool operator==(const Request&) const = default;
  };

  // The account epoch captured before writing.
  struct Ticket {
    std::string epoch;
    bool operator==(const Ticket&) const = default;
  };

  // What write() throws when no request can be made of the items.
  class ORVANE_KIT_API Failure : public std::exception {
   public:
    enum class Kind { empty, tooLarge };
    static Failure empty() noexcept { return Failure(Kind::empty); }
    static Failure tooLarge() noexcept { return Failure(Kind::tooLarge); }
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_; }

   private:
    explicit Failure(Kind kind) noexcept : kind_(kind) {}
    Kind kind_;
  };

  // What stage() hands back: the item and the bytes it used of the budget.
  struct Staged {
    Item item;
    std::int64_t bytes = 0;
    bool operator==(const Staged&) const = default;
  };

  // Why a claim delivered nothing, or that it delivered.
  enum class ClaimReason {
    delivered,            // the request is returned
    notRequestId,         // `id` is not a request identifier
    emptyEpoch,           // the caller's epoch is empty
    noAccount,            // no inbox or no account record
    epochMismatch,        // the caller's epoch is not the record's
    absent,               // no such request waiting
    held,                 // held by a running claim
    malformed,            // its manifest or layout is broken (destroyed)
    expired,              // older than a day or from the future (destroyed)
    otherEpoch,           // written under another epoch (destroyed)
    snapshotExists,       // <snapshots>/<id> already there (destroyed)
    snapshotsNotPrivate,  // snapshots folder unusable or not the caller's alone (given back)
    nothingLeft,          // no item could be delivered (destroyed)
    givenBack,            // a fault of the machine: given back, waits for a later claim
  };

  // What one claim did.
  struct ClaimOutcome {
    std::optional<Request> request;          // exactly when reason == delivered
    ClaimReason reason = ClaimReason::absent;
    bool stillWaits = false;                 // the request still waits in the inbox
    bool operator==(const ClaimOutcome&) const = default;
  };

  static constexpr std::string_view appGroup = config::appGroup;
  static constexpr double maxAge = 86400;
  // Fixed bounds of the manifest format itself, whatever Limits an inbox
  // value has: validation cuts every text to maxTextLength characters, and a
  // "file" value's index lies below maxItems, so a request written under
  // larger limits still reads back with the standard ones. Limits can only
  // narrow them for one inbox.
  static constexpr std::int64_t maxItems = 20;
  static constexpr std::int64_t maxTextLength = 100000;

  // Stores the values unchanged; without `snapshots`, the snapshots folder is
  // "ShareSnapshots" beside `root`. Throws std::invalid_argument when a limit
  // is negative.
  explicit ShareInbox(Url root, std::optional<Url> snapshots = std::nullopt,
                      Limits limits = Limits::standard);

  // The inbox of this installation: <group container>/ShareInbox, snapshots
  // in the temporary folder of the application named `applicationName`
  // (<temporary folder>/ShareSnapshots): each application names its own, so
  // two applications never share snapshots. Absent without a group
  // container, or when that temporary folder is unusable or the name is not
  // one path component. No inbox folder is created or examined.
  [[nodiscard]] static std::optional<ShareInbox> shared(std::string_view applicationName,
                                                        const FileManager& fileManager = FileManager::defaultManager());

  // "<scheme>://share/" followed by `id`, unchanged (no escaping). Throws
  // std::invalid_argument when that text is no URL reference, which a
  // request identifier never causes.
  [[nodiscard]] static Url link(std::string_view id);
  // The inverse of link(): the request identifier of a link
  // "<scheme>://share/<id>", scheme and host in any case (URLs do not tell
  // them apart), the identifier exactly as link() writes it and nothing
  // else (no user, port, query, fragment or trailing "/"). Absent for any
  // other URL. Throws only std::bad_alloc.
  [[nodiscard]] static std::optional<std::string> requestId(const Url& fromLink);
  // True exactly for the lower-case canonical text of a UUID.
  static bool isRequestId(std::string_view text) noexcept;
  // Any display name as one safe component of at most 200 bytes: ill-formed
  // UTF-8 becomes U+FFFD, "/" and ":" become "-", NULs go, leading dots go,
  // long names are cut by whole characters keeping an extension of at most
  // 16 bytes; "shared-file" when nothing is left. The result passes
  // SafeFolder::checkName, never starts with ".", and is its own safe form.
  [[nodiscard]] static std::string safeFileName(std::string_view name);

  const Url& root() const noexcept { return root_; }
  const Url& snapshots() const noexcept { return snapshots_; }
  const Limits& limits() const noexcept { return limits_; }

  // Copies the file at `source` (links followed) into
  // <staging>/<fresh id>/<safe name> within min(budget, maxFileBytes),
  // creating the staging folder and its parents when missing. Returns the
  // file item and its size, tooLarge(name, size) with 0 bytes when the file
  // exceeds maxFileBytes, or absent: the source cannot be read, is no regular
  // file or exceeds the budget, or a step of the copy failed, the machine's
  // faults (a full disk, no descriptors, no memory) included. After absent
  // nothing of the fresh <id> remains; the staging folder itself stays.
  // Never throws.
  [[nodiscard]] std::optional<Staged> stage(const Url& source, std::string_view name, const Url& staging,
                                            std::int64_t budget) const noexcept;

  // stage() for a caller that must not take a failure of the machine for an
  // attachment that gives nothing (the share extension): the same results,
  // except that a failure of the machine is thrown instead of giving absent
  // (SafeFolder::Failure with machineFault(), std::bad_alloc, or the
  // std::filesystem::filesystem_error of a staging folder that cannot be
  // made). After a throw nothing of the fresh <id> remains.
  [[nodiscard]] std::optional<Staged> stageOrThrow(const Url& source, std::string_view name, const Url& staging,
                                                   std::int64_t budget) const;

  // Validates and limits `items`, builds the request under "writing"/<id>
  // (moving a file that lies inside `consuming` and is reached from it
  // without following any link, cloning the others), and publishes it by one
  // rename to "pending"/<id>. Returns <id>. A file item whose own source
  // fails (missing, unreadable, not a regular file, over the budget) is left
  // out; a failure of the machine fails the whole write. Throws:
  // - Failure::empty when no item can be kept or stored;
  // - Failure::tooLarge when the manifest would exceed maxManifestBytes;
  // - std::invalid_argument when `now` is not finite or the ticket's epoch
  //   is not valid UTF-8 (before anything is made);
  // - std::filesystem::filesystem_error when the inbox root cannot be made;
  // - SafeFolder::Failure of the failing step: opening or making "writing",
  //   the request, "files", an item folder, "request.json", "pending" or the
  //   publishing rename, and any machine fault while storing a file
  //   (SafeFolder::Failure::machineFault(): ENOSPC, EDQUOT, EFBIG, EROFS,
  //   EIO, EACCES or EPERM at the inbox; EMFILE, ENFILE, ENOMEM anywhere);
  // - std::bad_alloc when memory runs out.
  // After a throw nothing was published and no "writing"/<id> remains;
  // files already moved in from `consuming` are gone with it. Nothing is
  // flushed to stable storage.
  [[nodiscard]] std::string write(const std::vector<Item>& items, const Ticket& ticket, double now,
                                  const std::optional<Url>& consuming = std::nullopt) const;

  // Takes request `id` out of "pending" exactly once, checks it, copies its
  // files to <snapshots>/<id>/<index>/<name> and returns it. Absent when
  // there is nothing to deliver. Absent may leave the request pending: when
  // the machine fails during the claim (a full disk, no descriptors, no
  // memory) or the snapshots folder cannot be made or is not private to the
  // caller (another user owns it, or users other than the caller and its
  // primary group may write it), the claim removes what it copied and puts
  // the request back, so a later claim can deliver it whole. A request that
  // fails its own checks (manifest, age, epoch) is destroyed. Never throws.
  [[nodiscard]] std::optional<Request> claim(std::string_view id, std::string_view epoch,
                                             double now) const noexcept;

  // The claim above (claim() returns its `request`), saying why nothing was
  // delivered. `stillWaits` is true when a request `id` is left in "pending"
  // or "claimed" for a later claim: always after held, snapshotsNotPrivate
  // and givenBack; after notRequestId, absent and the destroying reasons
  // never; after emptyEpoch, noAccount and epochMismatch when "pending" or
  // "claimed" holds an entry of that name (the claim looked no further).
  // givenBack covers every fault of the machine, whether it arose before the
  // request was taken (nothing changed) or after (it was put back). Never
  // throws.
  [[nodiscard]] ClaimOutcome claimWithReason(std::string_view id, std::string_view epoch,
                                             double now) const noexcept;

  // A short lower-case English phrase for messages, such as "held by a
  // running claim"; "unknown reason" for a value outside the enumeration.
  [[nodiscard]] static std::string_view describe(ClaimReason reason) noexcept;

  // Removes request `id` from "writing", "pending" and "claimed" (never the
  // snapshots). Never throws.
  void discard(std::string_view id) const noexcept;

  // The account epoch in force, or the empty epoch without a readable record.
  [[nodiscard]] Ticket ticket() const noexcept;

  // Records that the account `key` is open; keeps `remembered` when the
  // record holds that key and epoch, starts a fresh epoch otherwise. Returns
  // the epoch in force, or absent when recording failed or `key` is not
  // valid UTF-8 (then nothing is touched).
  [[nodiscard]] std::optional<std::string> accountOpened(std::string_view key,
                                           std::optional<std::string_view> remembered = std::nullopt) const noexcept;

  // Records that no account is open (fresh keyless epoch unless the record is
  // keyless already) and empties "writing" and "pending".
  void accountClosed() const noexcept;

  // Removes every direct entry of "writing", "pending", "claimed" and the
  // snapshots folder created more than maxAge before `now`.
  void sweep(double now) const noexcept;

 private:
  Url root_;
  Url snapshots_;
  Limits limits_;
};

}  // namespace orvane

template <>
struct std::hash<orvane::ShareInbox::Failure> {
  std::size_t operator()(const orvane::ShareInbox::Failure& failure) const noexcept {
    return std::hash<int>{}(static_cast<int>(failure.kind()));
  }
};
