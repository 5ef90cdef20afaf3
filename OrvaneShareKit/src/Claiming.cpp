// Claiming a request: take it from "pending" exactly once, check it, copy its
// files into the snapshots folder; and discarding one.
#include "Account.hpp"
#include "ItemStep.hpp"
#include "Layout.hpp"
#include "Manifest.hpp"
#include "Platform/Syscalls.hpp"
#include "RemovalGuard.hpp"
#include "StateFolders.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <cerrno>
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
// put it back into "pending" rather than destroy it: a machine fault, running
// out of memory, or snapshots the claim may not use. Call inside a handler.
bool givesBack() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return failure.machineFault();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const UnsafeSnapshots&) {
    return true;
  } catch (...) {
    return false;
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
  if (!folder) return false;
  struct statx status {};
  return sys::statx(folder->fd(), std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) == 0 ||
         errno != ENOENT;
}

// Whether request `id` waits in the inbox at `rootUrl`, for a claim that
// refused before looking for it.
bool waits(const Url& rootUrl, std::string_view id) noexcept {
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(rootUrl, false);
    return mayHold(*root, layout::pending, id) || mayHold(*root, layout::claimed, id);
  } catch (...) {
    return false;
  }
}

// A failure of the machine: a Failure it caused, or running out of memory.
// Call inside a handler.
bool machineFailed() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return failure.machineFault();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The state folders of one claim, open from before the request moves until
// the claim returns, so that putting the request back needs no descriptor.
struct Moved {
  std::shared_ptr<SafeFolder> pending;
  std::shared_ptr<SafeFolder> claimed;
};

// Moves "pending"/<id> to "claimed"/<id> when the caller's epoch is the
// record's. "pending" is opened before "claimed" is made, so a claim without
// "pending" creates nothing. Returns the folders, or the outcome of a claim
// that took nothing (then, apart from creating "claimed", nothing changed).
std::variant<Moved, ShareInbox::ClaimOutcome> moveToClaimed(const Url& rootUrl, std::string_view id,
                                                            std::string_view epoch) noexcept {
  if (!ShareInbox::isRequestId(id)) return refused(Reason::notRequestId);
  if (epoch.empty()) return refused(Reason::emptyEpoch, waits(rootUrl, id));
  std::shared_ptr<SafeFolder> root;
  try {
    root = SafeFolder::open(rootUrl, false);
  } catch (...) {
    return refused(machineFailed() ? Reason::givenBack : Reason::noAccount, waits(rootUrl, id));
  }
  try {
    const std::optional<account::AccountState> state = account::readAccount(*root);
    if (!state) return refused(Reason::noAccount, waits(rootUrl, id));
    if (!account::sameText(state->epoch, epoch)) return refused(Reason::epochMismatch, waits(rootUrl, id));
    Moved moved{layout::existingFolder(*root, layout::pending), nullptr};
    if (!moved.pending) {
      return mayHold(*root, layout::claimed, id) ? refused(Reason::held, true) : refused(Reason::absent);
    }
    moved.claimed = root->folder(layout::claimed, true);
    try {
      moved.pending->rename(id, *moved.claimed, id);
    } catch (const SafeFolder::Failure& failure) {
      if (failure.machineFault()) throw;
      if (mayHold(*root, layout::claimed, id)) return refused(Reason::held, true);
      if (mayHold(*root, layout::pending, id)) return refused(Reason::givenBack, true);
      return refused(Reason::absent);
    }
    return moved;
  } catch (...) {
    return refused(Reason::givenBack, waits(rootUrl, id));
  }
}

// The snapshots folder, made when missing, and only when it is private:
// one of the caller's that others could write is tightened; one of another
// user is never changed, and refused.
std::shared_ptr<SafeFolder> openSnapshots(const Url& url) {
  try {
    return SafeFolder::openPrivate(url);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw UnsafeSnapshots{};
  }
}

// True when the entry `name` of `folder` is verifiably gone.
bool isGone(const SafeFolder& folder, const std::string& name) noexcept {
  struct statx status {};
  return sys::statx(folder.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) != 0 && errno == ENOENT;
}

// True when the folder `name` the claim made in `folder`, already removed
// once, is verifiably gone. A claim that ran out of descriptors may not have
// been able to open it for removal; an empty one goes without being opened.
bool removedForGood(const SafeFolder& folder, const std::string& name) noexcept {
  if (isGone(folder, name)) return true;
  sys::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR);
  return isGone(folder, name);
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
    restoring.snapshot = atTarget([&] { return restoring.snapshots.folder(restoring.id, false); });
  }
  return *restoring.snapshot;
}

// Copies the stored file <index>/<name> of the claimed request into the
// snapshot request folder. The copy is made from the descriptor that was
// measured, so a name swapped meanwhile cannot bring in another file. Absent
// drops the item; a machine fault passes through and fails the claim. The
// budget is checked before anything is made for the item.
std::optional<Url> restoreFile(Restoring& restoring, std::int64_t index, std::string_view name) {
  const std::string folderName = std::to_string(index);
  const std::int64_t maxFileBytes = restoring.inbox.limits().maxFileBytes;
  const std::optional<SafeFolder::OpenedFile> source = itemStep([&] {
    return restoring.request.folder(layout::files, false)->folder(folderName, false)->openFile(name, maxFileBytes);
  });
  if (!source || source->size > restoring.budget) return std::nullopt;
  const SafeFolder& snapshot = snapshotFolder(restoring);
  const std::optional<std::int64_t> copied = itemStep([&] {
    const std::shared_ptr<SafeFolder> target = atTarget([&] { return snapshot.folder(folderName, true); });
    return target->cloneFile(source->fd.get(), name, std::min(restoring.budget, maxFileBytes));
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
    atTarget([&] { folder->createFolder(id); });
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
  ShareInbox::ClaimOutcome delivered{ShareInbox::Request{std::string(id), stored->created, std::move(items)},
                                     Reason::delivered, false};
  made.dismiss();
  return delivered;
}

// Removes "claimed"/<id> once delivered. A request of texts and links, as
// the kit writes it, holds its manifest alone: that goes through the
// request's own descriptor, then the emptied folder by name. Anything else
// (the folders of files, whatever else a writer put there) is left to the
// general removal, which never follows a link.
void removeDelivered(const SafeFolder& claimed, const SafeFolder& request, const std::string& id,
                     const ShareInbox::Request& delivered) noexcept {
  const bool withFiles = std::any_of(delivered.items.begin(), delivered.items.end(),
                                     [](const ShareInbox::Item& item) { return item.as<ShareInbox::Item::File>(); });
  if (!withFiles) {
    request.remove(layout::manifest);
    if (sys::unlinkat(claimed.fd(), id.c_str(), AT_REMOVEDIR) == 0) return;
  }
  claimed.remove(id);
}

}  // namespace

std::optional<ShareInbox::Request> ShareInbox::claim(std::string_view id, std::string_view epoch,
                                                     double now) const noexcept {
  return claimWithReason(id, epoch, now).request;
}

ShareInbox::ClaimOutcome ShareInbox::claimWithReason(std::string_view id, std::string_view epoch,
                                                     double now) const noexcept {
  std::variant<Moved, ClaimOutcome> taken = moveToClaimed(root_, id, epoch);
  if (ClaimOutcome* outcome = std::get_if<ClaimOutcome>(&taken)) return std::move(*outcome);
  const Moved& moved = std::get<Moved>(taken);
  Reason reason = Reason::givenBack;
  try {
    // From here on "claimed"/<id> never outlives the call: it is delivered
    // and removed, destroyed, or given back to "pending".
    auto consumed = removalGuard(*moved.claimed, id);
    std::shared_ptr<SafeFolder> snapshots;
    try {
      const std::string name(id);
      std::shared_ptr<SafeFolder> request;
      try {
        request = moved.claimed->folder(name, false);
      } catch (const SafeFolder::Failure& failure) {
        if (failure.machineFault()) throw;
        return refused(Reason::malformed);
      }
      ClaimOutcome outcome = deliver(*this, *request, id, epoch, now, snapshots);
      if (outcome.request) {
        removeDelivered(*moved.claimed, *request, name, *outcome.request);
        consumed.dismiss();
      }
      return outcome;
    } catch (const UnsafeSnapshots&) {
      reason = Reason::snapshotsNotPrivate;
    } catch (...) {
      if (!givesBack()) return refused(Reason::malformed);
    }
    // A snapshot folder left behind would make the next claim destroy the
    // request: it goes back only once the folder is verifiably gone.
    if (snapshots && !removedForGood(*snapshots, std::string(id))) return refused(reason);
    moved.claimed->rename(id, *moved.pending, id);
    consumed.dismiss();
    return refused(reason, true);
  } catch (...) {
  }
  return refused(reason);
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

void ShareInbox::discard(std::string_view id) const noexcept {
  if (!isRequestId(id)) return;
  try {
    const std::shared_ptr<SafeFolder> root = SafeFolder::open(root_, false);
    for (std::string_view name : layout::stateFolders) {
      if (const std::shared_ptr<SafeFolder> folder = layout::existingFolder(*root, name)) {
        layout::removeRequest(*folder, id);
      }
    }
  } catch (...) {
  }
}

}  // namespace orvane
