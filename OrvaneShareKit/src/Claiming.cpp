// Claiming a request: take it from "pending" exactly once, check it, copy its
// files into the snapshots folder; and discarding one.
#include "Account.hpp"
#include "ItemStep.hpp"
#include "Layout.hpp"
#include "Manifest.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "RemovalGuard.hpp"
#include "StateFolders.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

// How far ahead of the claimer's clock a request's "created" may lie.
constexpr double futureTolerance = 60;

// Both bounds inclusive; a NaN difference fails.
bool withinAgeWindow(double created, double now) noexcept {
  return now - created <= ShareInbox::maxAge && created - now <= futureTolerance;
}

// The snapshots folder, or a snapshot request folder, cannot be used: it
// could not be opened or made, or it is not private to the caller (another
// user owns it or may write it), so copies placed there could be replaced or
// read by someone else. The claim gives the request back.
struct UnsafeSnapshots {};

// True for a failure that says nothing about the request, so the claim must
// put it back into "pending" rather than destroy it: a fault of the machine,
// or snapshots the claim may not use. Call inside a handler.
bool givesBack() noexcept {
  try {
    throw;
  } catch (const UnsafeSnapshots&) {
    return true;
  } catch (...) {
    return machineFaultInFlight();
  }
}

using Reason = ShareInbox::ClaimReason;

ShareInbox::ClaimOutcome refused(Reason reason, bool stillWaits = false) {
  return ShareInbox::ClaimOutcome{std::nullopt, reason, stillWaits};
}

// True when entry `name` of the subfolder `state` of `root` exists (or may:
// only a verifiable absence counts as none).
bool mayHold(const SafeFolder& root, std::string_view state, std::string_view name) noexcept {
  const std::shared_ptr<SafeFolder> folder = layout::existingFolder(root, state);
  return folder && !folder->isGone(name);
}

// Whether request `id` waits in the inbox at `rootUrl`, for a claim that
// refused before looking for it.
bool waits(const Url& rootUrl, std::string_view id) noexcept {
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(rootUrl, SafeFolder::Create::no);
    return mayHold(*root, layout::pending, id) || mayHold(*root, layout::claimed, id);
  } catch (...) {
    return false;
  }
}

// The folders of one claim, open from before the request moves until the
// claim returns, so that putting the request back needs no descriptor.
// "pending" is absent when the inbox has none.
struct Folders {
  std::shared_ptr<SafeFolder> root;
  std::shared_ptr<SafeFolder> pending;
  std::shared_ptr<SafeFolder> claimed;
};

// A request the claim holds: "claimed"/<id>, open and locked from before it
// left "pending" (or, taken over, from before its checks) until the claim
// lets go of it.
struct Held {
  std::shared_ptr<SafeFolder> request;  // its descriptor carries the lock
  bool takenOver = false;               // found in "claimed", left by a claim that ended
};

// What trying to hold entry <id> of one state folder found.
enum class Found { locked, missing, notFolder, held, moved };

// Opens entry `id` of `state` and locks it without waiting. `locked` only
// when, with the lock taken, the name still leads to the locked folder: a
// folder locked after its holder let go of it may have moved meanwhile (a
// give-back, a delivery), and must not be delivered under its old name.
std::pair<Found, std::shared_ptr<SafeFolder>> tryHold(const SafeFolder& state, const std::string& id) {
  std::shared_ptr<SafeFolder> folder;
  try {
    folder = state.folder(id, SafeFolder::Create::no);
  } catch (const SafeFolder::Failure& failure) {
    if (failure.error() == ENOENT) return {Found::missing, nullptr};
    if (failure.error() == ENOTDIR) return {Found::notFolder, nullptr};
    throw;  // the store's: a fault of the machine
  }
  if (!folder->tryLock()) return {Found::held, nullptr};
  if (!state.isSameEntry(id, folder->fd())) return {Found::moved, nullptr};
  return {Found::locked, std::move(folder)};
}

// The state folder `name` of the store's root, or null when there is none
// (missing, or no folder in its place); a fault of the machine is thrown.
std::shared_ptr<SafeFolder> stateFolder(const SafeFolder& root, std::string_view name) {
  return storeStep([&] { return root.folder(name, SafeFolder::Create::no); }).value_or(nullptr);
}

// How often a claim looks again for a request that moved while it looked.
constexpr int lookups = 4;

// Takes request `id`: from "pending", locked and then renamed to "claimed"
// (the lock moves with the folder), or from "claimed" when no running claim
// holds it there (a takeover). An entry that is no folder is destroyed where
// it lies. Returns the request held, or the outcome of a claim that took
// nothing.
std::variant<Held, ShareInbox::ClaimOutcome> take(const Folders& folders, const std::string& id) {
  for (int lookup = 0; lookup < lookups; ++lookup) {
    if (folders.pending) {
      auto [found, request] = tryHold(*folders.pending, id);
      if (found == Found::held) return refused(Reason::held, true);
      if (found == Found::notFolder) {
        layout::removeRequest(*folders.pending, id);
        return refused(Reason::malformed);
      }
      if (found == Found::moved) continue;
      if (found == Found::locked) {
        folders.pending->rename(id, *folders.claimed, id);
        // On stable storage before anything of the claim reaches the
        // snapshots folder: a file system that commits one folder's flush
        // without the renames before it (btrfs) could otherwise bring back,
        // after a power cut, the request in "pending" beside its snapshot
        // folder, which the next claim takes for another's and destroys the
        // request. A failed flush leaves the request in "claimed" for a
        // takeover.
        folders.claimed->flush();
        return Held{std::move(request), false};
      }
    }
    auto [found, request] = tryHold(*folders.claimed, id);
    switch (found) {
      case Found::locked: return Held{std::move(request), true};
      case Found::held: return refused(Reason::held, true);
      case Found::notFolder:
        layout::removeRequest(*folders.claimed, id);
        return refused(Reason::malformed);
      case Found::moved: continue;
      case Found::missing:
        // A give-back may have moved it to "pending" after that was looked at.
        if (folders.pending && lookup == 0) continue;
        return refused(Reason::absent);
    }
  }
  return refused(Reason::held, true);
}

// The refusals before any request is touched (the caller's identifier and
// epoch, the inbox and its account record), or the inbox's folders when the
// claim may go on. "pending" is opened before "claimed" is made, so a claim
// without "pending" creates nothing.
std::variant<Folders, ShareInbox::ClaimOutcome> openInbox(const Url& rootUrl, std::string_view id, std::string_view epoch) {
  if (!ShareInbox::isRequestId(id)) return refused(Reason::notRequestId);
  if (epoch.empty()) return refused(Reason::emptyEpoch, waits(rootUrl, id));
  Folders folders;
  try {
    folders.root = SafeFolder::openStore(rootUrl, SafeFolder::Create::no);
  } catch (const SafeFolder::Failure& failure) {
    if (!account::meansNoRecord(failure)) throw;
    return refused(Reason::noAccount);
  }
  const std::optional<account::AccountState> state = account::readAccount(*folders.root);
  if (!state) return refused(Reason::noAccount, waits(rootUrl, id));
  if (!account::sameText(state->epoch, epoch)) return refused(Reason::epochMismatch, waits(rootUrl, id));
  folders.pending = stateFolder(*folders.root, layout::pending);
  if (folders.pending) {
    folders.claimed = folders.root->folder(layout::claimed, SafeFolder::Create::ifMissing);
  } else {
    folders.claimed = stateFolder(*folders.root, layout::claimed);
    if (!folders.claimed) return refused(Reason::absent);
  }
  return folders;
}

// The snapshots folder, made when missing, and only when it is private:
// one of the caller's that others could write is tightened; one of another
// user is never changed, and refused.
std::shared_ptr<SafeFolder> openSnapshots(const Url& url) {
  try {
    return SafeFolder::openPrivate(url);
  } catch (const std::filesystem::filesystem_error& failure) {
    // Making it failed: the machine's (a full disk) or the folder's (a file
    // in the way), as the same error would be at any folder of the kit.
    const int error = failure.code().category() == std::generic_category() ||
                              failure.code().category() == std::system_category()
                          ? failure.code().value()
                          : EIO;
    if (SafeFolder::Failure::system(error, SafeFolder::Failure::Origin::target).machineFault()) throw;
    throw UnsafeSnapshots{};
  } catch (...) {
    if (machineFaultInFlight()) throw;
    throw UnsafeSnapshots{};
  }
}

// What the file restorer of one claim works with; `budget` is the running
// file budget in bytes.
struct Restoring {
  const ShareInbox& inbox;
  const SafeFolder& request;
  const SafeFolder& snapshots;
  std::string_view id;
  std::int64_t budget;
  std::shared_ptr<SafeFolder> snapshot = nullptr;  // <snapshots>/<id>, once a file needs it
};

// The snapshot request folder, opened for the first file copied into it, so
// a request of texts and links never opens it. The claim made it 0700 in
// the caller's private snapshots folder: it is the caller's and private.
// Failing to open it fails the claim, as failing to make it does.
const SafeFolder& snapshotFolder(Restoring& restoring) {
  if (!restoring.snapshot) {
    // Opened for writing: its failures are the target's.
    restoring.snapshot = restoring.snapshots.folder(restoring.id, SafeFolder::Create::ifMissing);
  }
  return *restoring.snapshot;
}

// Copies the stored file <index>/<name> of the claimed request into the
// snapshot request folder. The copy is made from the descriptor that was
// measured, so a name swapped meanwhile cannot bring in another file. Absent
// drops the item: the stored file is not there as a regular file within its
// limit, is over the budget, or its copy's name is refused. A fault of the
// machine passes through and fails the claim, a read error of the stored
// file included (it is the store's own data, never an item's to lose). The
// budget is checked before anything is made for the item. The copy's data
// and its item folder are on stable storage when it is yielded.
std::optional<Url> restoreFile(Restoring& restoring, std::int64_t index, std::string_view name) {
  const std::string folderName = std::to_string(index);
  const std::int64_t maxFileBytes = restoring.inbox.limits().maxFileBytes;
  const std::optional<SafeFolder::OpenedFile> source = storeStep([&] {
    return restoring.request.folder(layout::files, SafeFolder::Create::no)
        ->folder(folderName, SafeFolder::Create::no)
        ->openFile(name, maxFileBytes);
  });
  if (!source || source->size > restoring.budget) return std::nullopt;
  const SafeFolder& snapshot = snapshotFolder(restoring);
  const std::optional<std::int64_t> copied = copyFromStore([&] {
    const std::shared_ptr<SafeFolder> target = snapshot.folder(folderName, SafeFolder::Create::ifMissing);
    const std::int64_t size =
        target->cloneFile(source->fd.get(), name, std::min(restoring.budget, maxFileBytes), SafeFolder::Flush::data);
    target->flush();
    return size;
  });
  if (!copied) return std::nullopt;
  restoring.budget -= *copied;
  return restoring.inbox.snapshots().appending(
      std::string(restoring.id) + "/" + folderName + "/" + std::string(name), false);
}

// Checks the request `request` (now "claimed"/<id>) and copies its files
// out. Returns the delivered request, or the reason it is to be destroyed; a
// throw that givesBack() accepts when it is to go back to "pending". Every
// exit but success removes what the claim made of <snapshots>/<id>;
// `snapshots` is then set when the claim made something there, for the
// caller to check it is gone.
ShareInbox::ClaimOutcome deliver(const ShareInbox& inbox, const SafeFolder& request, std::string_view id,
                                 std::string_view epoch, double now, std::shared_ptr<SafeFolder>& snapshots) {
  const std::optional<manifest::StoredRequest> stored = manifest::read(request, inbox.limits());
  if (!stored) return refused(Reason::malformed);
  if (!withinAgeWindow(stored->created, now)) return refused(Reason::expired);
  if (!account::sameText(stored->epoch, epoch)) return refused(Reason::otherEpoch);
  const std::shared_ptr<SafeFolder> folder = openSnapshots(inbox.snapshots());
  // Set before making the folder: a mkdirat that worked before the open
  // failed leaves it there too.
  auto made = removalGuard(*folder, id);
  snapshots = folder;
  try {
    folder->createFolder(id);
  } catch (const SafeFolder::Failure& failure) {
    if (failure.machineFault()) throw;
    // A name the snapshots folder refuses says nothing about the request.
    if (failure.error() != EEXIST) throw UnsafeSnapshots{};
    // Not the claim's: left as it was.
    made.dismiss();
    snapshots = nullptr;
    return refused(Reason::snapshotExists);
  }
  Restoring restoring{inbox, request, *folder, id, inbox.limits().maxTotalBytes};
  std::vector<ShareInbox::Item> items = manifest::items(
      *stored, inbox.limits(),
      [&restoring](std::int64_t index, std::string_view name) { return restoreFile(restoring, index, name); });
  if (items.empty()) return refused(Reason::nothingLeft);
  // The copies' folders, up to the snapshots folder, before the request
  // leaves "claimed" (a snapshots folder made here is flushed by its
  // making). A request of texts and links needs none: what it delivers is
  // returned, and an empty folder lost to a power cut costs nothing.
  if (restoring.snapshot) {
    restoring.snapshot->flush();
    folder->flush();
  }
  ShareInbox::ClaimOutcome delivered{ShareInbox::Request{std::string(id), stored->created, std::move(items)},
                                     Reason::delivered, false};
  made.dismiss();
  return delivered;
}

// Removes <snapshots>/<id> before a takeover: the claim that ended may have
// made it, and the request it held was never delivered (a delivered request
// leaves "claimed" before its claim returns). False when it may still be
// there.
bool removeLeftSnapshot(const Url& snapshots, const std::string& id) noexcept {
  std::shared_ptr<SafeFolder> folder;
  try {
    folder = SafeFolder::open(snapshots, SafeFolder::Create::no);
  } catch (const SafeFolder::Failure& failure) {
    return !failure.machineFault();  // nothing there, or the claim refuses the folder anyway
  } catch (...) {
    return false;
  }
  // A removal never fails, so only a look afterwards says it is gone.
  folder->remove(id);
  return folder->isGone(id);
}

// Lets the request `held` leave "claimed" for good, delivered or destroyed:
// renamed aside (one rename, so a claim cut short from here on leaves
// nothing that a later claim could deliver in part), then removed with the
// lock still held. With `durable` (a delivery), "claimed" is flushed between
// the two, so the request is gone on stable storage before the claim
// returns; where that flush fails, the request is renamed back. False when
// the request is still "claimed"/<id> (or may be): a delivered request was
// then not delivered, and a destroyed one waits for a takeover to judge it
// again rather than be removed in part.
bool removeHeld(const Folders& folders, const Held& held, const std::string& id, bool durable) noexcept {
  std::string aside;
  try {
    aside = layout::renameAside(*folders.claimed, id);
  } catch (...) {
    return false;
  }
  if (durable) {
    try {
      folders.claimed->flush();
    } catch (...) {
      try {
        folders.claimed->rename(aside, *folders.claimed, id);
        return false;
      } catch (...) {
      }
      // Neither gone for sure nor back: delivering beats losing it (only a
      // power cut from here on could bring it back for a second delivery).
    }
  }
  layout::removeAside(*folders.claimed, aside, *held.request);
  return true;
}

// Puts the request back where a later claim finds it whole: <snapshots>/<id>
// first goes (a folder left there would make that claim destroy the request),
// then "claimed"/<id> moves back to "pending". Where either fails, the request
// stays in "claimed", held by no one once this claim returns, for a takeover
// (which removes the snapshot folder first). A request taken over stays in
// "claimed" too: the claim that ended may have left a snapshot folder in
// another snapshots folder than this claim's, which only a takeover removes.
// Needs no flush: a give-back lost to a power cut leaves the request in
// "claimed", where the same takeover finds it.
void giveBack(const Folders& folders, const Held& held, const std::string& id,
              const std::shared_ptr<SafeFolder>& snapshots) noexcept {
  if (snapshots) {
    snapshots->remove(id);
    if (!snapshots->isGone(id)) return;
  }
  if (!folders.pending || held.takenOver) return;
  try {
    folders.claimed->rename(id, *folders.pending, id);
  } catch (...) {
  }
}

// Runs the rest of the claim on the request `held`: its checks, the copies,
// and its end (delivered and removed, destroyed, or given back).
ShareInbox::ClaimOutcome finish(const ShareInbox& inbox, const Folders& folders, const Held& held,
                                const std::string& id, std::string_view epoch, double now) noexcept {
  if (held.takenOver && !removeLeftSnapshot(inbox.snapshots(), id)) return refused(Reason::givenBack, true);
  std::shared_ptr<SafeFolder> snapshots;
  Reason reason = Reason::givenBack;
  try {
    ShareInbox::ClaimOutcome outcome = deliver(inbox, *held.request, id, epoch, now, snapshots);
    if (!outcome.request) {
      if (!removeHeld(folders, held, id, false)) outcome.stillWaits = true;
      return outcome;
    }
    if (removeHeld(folders, held, id, true)) return outcome;
    // Not delivered after all: the copies go with the give-back.
    snapshots->remove(id);
  } catch (const UnsafeSnapshots&) {
    reason = Reason::snapshotsNotPrivate;
  } catch (...) {
    if (!givesBack()) return refused(Reason::malformed, !removeHeld(folders, held, id, false));
  }
  giveBack(folders, held, id, snapshots);
  return refused(reason, true);
}

}  // namespace

std::optional<ShareInbox::Request> ShareInbox::claim(std::string_view id, std::string_view epoch,
                                                     double now) const noexcept {
  return claimWithReason(id, epoch, now).request;
}

ShareInbox::ClaimOutcome ShareInbox::claimWithReason(std::string_view id, std::string_view epoch,
                                                     double now) const noexcept {
  try {
    std::variant<Folders, ClaimOutcome> opened = openInbox(root_, id, epoch);
    if (ClaimOutcome* outcome = std::get_if<ClaimOutcome>(&opened)) return std::move(*outcome);
    const Folders& folders = std::get<Folders>(opened);
    const std::string name(id);
    std::variant<Held, ClaimOutcome> taken = take(folders, name);
    if (ClaimOutcome* outcome = std::get_if<ClaimOutcome>(&taken)) return std::move(*outcome);
    return finish(*this, folders, std::get<Held>(taken), name, epoch, now);
  } catch (...) {
    return refused(Reason::givenBack, waits(root_, id));
  }
}

std::string_view ShareInbox::describe(ClaimReason reason) noexcept {
  switch (reason) {
    case ClaimReason::delivered: return "delivered";
    case ClaimReason::notRequestId: return "not a request identifier";
    case ClaimReason::emptyEpoch: return "the epoch is empty";
    case ClaimReason::noAccount: return "no inbox or no account record";
    case ClaimReason::epochMismatch: return "the epoch is not the account's";
    case ClaimReason::absent: return "no such request waiting";
    case ClaimReason::held: return "held by a running claim";
    case ClaimReason::malformed: return "malformed request, destroyed";
    case ClaimReason::expired: return "older than a day or from the future, destroyed";
    case ClaimReason::otherEpoch: return "written under another epoch, destroyed";
    case ClaimReason::snapshotExists: return "its snapshot folder exists already, destroyed";
    case ClaimReason::snapshotsNotPrivate: return "the snapshots folder is unusable or not private, given back";
    case ClaimReason::nothingLeft: return "no item could be delivered, destroyed";
    case ClaimReason::givenBack: return "a fault of the machine, given back";
  }
  return "unknown reason";
}

// A discarded request stays discarded across a power cut: each state folder
// it was taken from is flushed before the call returns, so the start-up claim
// never finds it again (a failed flush is not retried: removals report
// nothing).
void ShareInbox::discard(std::string_view id) const noexcept {
  if (!isRequestId(id)) return;
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(root_, SafeFolder::Create::no);
    for (std::string_view name : layout::stateFolders) {
      const std::shared_ptr<SafeFolder> folder = layout::existingFolder(*root, name);
      if (!folder || layout::removeRequest(*folder, id) != layout::Removal::removed) continue;
      try {
        folder->flush();
      } catch (const SafeFolder::Failure&) {
      }
    }
  } catch (...) {
  }
}

}  // namespace orvane
