// The inbox: the hand-off store between the share extension and the main
// application. A ShareInbox is a plain value (where the inbox is, where
// claimed copies go, which limits apply); every operation opens what it needs
// through SafeFolder and lets go of it before returning.
#pragma once

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/FileManager.hpp>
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

  // What write() throws when it refuses the request: no request can be made
  // of the items.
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

  // What write() throws, and staging reports, when the machine failed rather
  // than the request or its items: a full disk or quota, no descriptors, no
  // memory, an input/output error, an inbox or staging folder that cannot be
  // made, opened or written. Nothing of the request was kept; the same call
  // may work later.
  class ORVANE_KIT_API MachineFault : public std::exception {
   public:
    // `error` is the errno of the failing call (ENOMEM when memory ran out,
    // 0 when there is none); `text` says what failed, cut to 159 bytes.
    MachineFault(int error, std::string_view text) noexcept;
    int error() const noexcept { return error_; }
    const char* what() const noexcept override;
    bool operator==(const MachineFault& other) const noexcept;

    // The exception in flight as a fault of the machine, by the kit's one
    // rule of whose fault a failure is: a MachineFault itself, running out of
    // memory, or a failure of the kit's own operations that is the
    // machine's; absent for anything else. Call only inside a catch handler.
    [[nodiscard]] static std::optional<MachineFault> inFlight() noexcept;

   private:
    int error_;
    char text_[160];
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
  // True exactly for the lower-case canonical text of a UUID
  // (uuid::isLowerCaseText), the form of the kit's fresh identifiers.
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

  // Why staging gave what it gave.
  enum class StageReason {
    staged,          // the file was copied: `staged` holds it and its size
    tooLarge,        // over maxFileBytes: `staged` holds Item::tooLarge, 0 bytes
    overBudget,      // larger than what is left of the budget
    sourceFailed,    // the source cannot be opened, measured, read or copied,
                     // or is no regular file: its own fault
    stagingRefused,  // the staging folder, or the copy's name in it, was
                     // refused (a link or a file in its place, a name the file
                     // system does not take), not a fault of the machine
    machineFault,    // a fault of the machine: `fault` says which
  };
  struct StageOutcome {
    std::optional<Staged> staged;              // exactly when staged or tooLarge
    StageReason reason = StageReason::sourceFailed;
    std::optional<MachineFault> fault;         // exactly when machineFault
  };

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

  // stage() with the reason, for a caller that must not take a failure of
  // the machine for an attachment that gives nothing (the share extension):
  // `staged` is what stage() returns. Whatever the reason, nothing of the
  // fresh <id> remains unless it was staged. Never throws.
  [[nodiscard]] StageOutcome stageWithReason(const Url& source, std::string_view name, const Url& staging,
                                             std::int64_t budget) const noexcept;

  // Validates and limits `items`, builds the request under "writing"/<id>
  // (moving a file that lies inside `consuming` and is reached from it
  // without following any link, cloning the others), and publishes it by one
  // rename to "pending"/<id>. Returns <id>. A file item whose own source
  // fails (missing, unreadable, not a regular file, over the budget) is left
  // out; a failure of the machine fails the whole write. Throws the refusals
  // of the request:
  // - Failure::empty when no item can be kept or stored;
  // - Failure::tooLarge when the manifest would exceed maxManifestBytes;
  // - std::invalid_argument when `now` is not finite or the ticket's epoch
  //   is not valid UTF-8 (before anything is made);
  // and for everything else, MachineFault: the inbox root cannot be made;
  // opening or making "writing", the request, "files", an item folder,
  // "request.json", "pending" or the publishing rename fails; a flush fails;
  // a machine fault while storing a file (SafeFolder::Failure::machineFault():
  // ENOSPC, EDQUOT, EFBIG, EROFS, EINTR, EMFILE, ENFILE, ENOMEM anywhere;
  // EIO, EACCES, EPERM or ENOENT at the inbox); memory runs out.
  // After a throw nothing was published and no "writing"/<id> remains;
  // files already moved in from `consuming` are gone with it.
  //
  // Durable: when write returns, the request is on stable storage, whole.
  // Every stored file's data, "request.json" and the request's folders are
  // flushed before the publishing rename, and "pending" after it, so after a
  // power cut the request is in "pending" whole (or was claimed). A failed
  // flush is a fault of the machine (thrown as MachineFault) and is never
  // retried; when the flush of "pending" after the rename fails,
  // the request is withdrawn again before the throw. A power cut before
  // write returns may cost the share: a request whose write had not
  // returned may be lost, or, once renamed, be in "pending" whole; it is
  // never torn.
  [[nodiscard]] std::string write(const std::vector<Item>& items, const Ticket& ticket, double now,
                                  const std::optional<Url>& consuming = std::nullopt) const;

  // Takes request `id` out of "pending" exactly once, checks it, copies its
  // files to <snapshots>/<id>/<index>/<name> and returns it. Absent when
  // there is nothing to deliver. Absent may leave the request pending: when
  // the machine fails during the claim (a full disk, no descriptors, no
  // memory, a signal, a read error of the inbox's own data, a failed flush)
  // or the snapshots folder cannot be made or is not private to the caller
  // (another user owns it, or users other than the caller and its primary
  // group may write it), the claim removes what it copied and puts the
  // request back, so a later claim can deliver it whole; where putting it
  // back fails, it stays in "claimed" for a takeover. A request that fails
  // its own checks (manifest, age, epoch) is destroyed.
  //
  // The claim holds an exclusive lock (flock) on the request folder from
  // before it leaves "pending" until it is removed or given back; a request
  // held so is left to its claim. A request found in "claimed" that no
  // running claim holds (its claim ended early) is taken over: <id> is first
  // removed from the snapshots folder, then the whole claim runs on it. A
  // returned request's copies and their folders are on stable storage, and
  // "claimed"/<id> is gone on stable storage (renamed aside, "claimed"
  // flushed) before the claim returns. Never throws.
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
  // snapshots), except where a running claim holds it. Never throws.
  void discard(std::string_view id) const noexcept;

  // The account epoch in force, or the empty epoch without a readable record
  // (and when reading it failed).
  [[nodiscard]] Ticket ticket() const noexcept;

  // ticket() for a caller that must not take a fault of the machine for "no
  // account" (the share extension: a request stamped with the empty epoch
  // could never be claimed). The same ticket, the empty epoch when there is
  // no inbox root or no record (missing, a link, not a regular file, over
  // 1024 bytes, malformed), except that a fault of the machine while opening
  // the root or reading the record is thrown as MachineFault (the errno of
  // the failing open or read: EIO, EINTR, EMFILE, ENFILE, ENOMEM, EACCES
  // ...; ENOMEM when memory runs out). Reads only.
  [[nodiscard]] Ticket ticketOrThrow() const;

  // Records that the account `key` is open; keeps `remembered` when the
  // record holds that key and epoch, starts a fresh epoch otherwise. Returns
  // the epoch in force, on stable storage when the call returns (a fresh
  // record is written, flushed and renamed into place, the inbox root
  // flushed), or absent when recording failed or `key` is not valid UTF-8
  // (then nothing is touched). A fault of the machine while reading the
  // record to keep `remembered` (EIO, EINTR, ENOMEM, EMFILE ...) is never
  // taken for "no record": absent, and nothing changes.
  [[nodiscard]] std::optional<std::string> accountOpened(std::string_view key,
                                           std::optional<std::string_view> remembered = std::nullopt) const noexcept;

  // Records that no account is open (fresh keyless epoch unless the record is
  // keyless already; on stable storage before anything else happens) and
  // empties "writing" and "pending" (a request a running claim holds stays
  // with its claim). Where the keyless record cannot be
  // written (a full disk, say), the record is removed and the root flushed,
  // so ticket() gives the empty epoch until the next accountOpened; only
  // where that removal fails too does the open record stay. Never throws.
  void accountClosed() const noexcept;

  // accountClosed() for a caller that must not take an account left open for
  // a closed one (a logout): the same steps, then throws MachineFault (the
  // errno of the failing call) when the inbox root could not be opened or
  // made, or when the open record stays (neither the keyless record nor the
  // record's removal reached stable storage: a read-only or failing disk).
  void accountClosedOrThrow() const;

  // Removes every direct entry of "writing", "pending", "claimed" and the
  // snapshots folder created more than maxAge before `now`, except a request
  // a running claim holds, and finishes every removal that was cut short
  // (an entry renamed aside), whatever its age.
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
