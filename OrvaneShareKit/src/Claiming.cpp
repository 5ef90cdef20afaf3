#include "Account.hpp"
#include "Layout.hpp"
#include "Manifest.hpp"
#include "RemovalGuard.hpp"
#include "StateFolders.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <memory>
#include <string>

namespace orvane {
namespace {

// How far ahead of the claimer's clock a request's "created" may lie.
constexpr double futureTolerance = 60;

// Both bounds inclusive; a NaN difference fails.
bool withinAgeWindow(double created, double now) noexcept {
  return now - created <= ShareInbox::maxAge && created - now <= futureTolerance;
}

// Moves "pending"/<id> to "claimed"/<id> when the caller's epoch is the
// record's. Returns the "claimed" folder once the request is there; null or
// a throw (and, apart from creating "claimed", nothing changed) otherwise.
std::shared_ptr<SafeFolder> moveToClaimed(const Url& rootUrl, std::string_view id, std::string_view epoch) {
  if (!ShareInbox::isRequestId(id) || epoch.empty()) return nullptr;
  const std::shared_ptr<SafeFolder> root = SafeFolder::open(rootUrl, false);
  const std::optional<account::AccountState> state = account::readAccount(*root);
  if (!state || !account::sameText(state->epoch, epoch)) return nullptr;
  const std::shared_ptr<SafeFolder> pending = root->folder(layout::pending, false);
  std::shared_ptr<SafeFolder> claimed = root->folder(layout::claimed, true);
  pending->rename(id, *claimed, id);
  return claimed;
}

// What the file restorer of one claim works with; `budget` is the running
// file budget in bytes.
struct Restoring {
  const ShareInbox& inbox;
  const SafeFolder& request;
  const SafeFolder& snapshot;
  std::string_view id;
  std::int64_t budget;
};

// Copies the stored file <index>/<name> of the claimed request into the
// snapshot request folder. The copy is made from the descriptor that was
// measured, so a name swapped meanwhile cannot bring in another file. Absent
// drops the item.
std::optional<Url> restoreFile(Restoring& restoring, std::int64_t index, std::string_view name) {
  const std::string folderName = std::to_string(index);
  const std::int64_t maxFileBytes = restoring.inbox.limits().maxFileBytes;
  try {
    const SafeFolder::OpenedFile source =
        restoring.request.folder(layout::files, false)->folder(folderName, false)->openFile(name, maxFileBytes);
    if (source.size > restoring.budget) return std::nullopt;
    const std::shared_ptr<SafeFolder> target = restoring.snapshot.folder(folderName, true);
    restoring.budget -= target->cloneFile(source.fd.get(), name, std::min(restoring.budget, maxFileBytes));
  } catch (const SafeFolder::Failure&) {
    return std::nullopt;
  }
  return restoring.inbox.snapshots().appending(
      std::string(restoring.id) + "/" + folderName + "/" + std::string(name), false);
}

// Checks the request now in `claimed` and copies its files out. Every exit
// leaves <snapshots>/<id> either holding the delivered copies or as it was
// before the claim.
std::optional<ShareInbox::Request> deliver(const ShareInbox& inbox, const SafeFolder& claimed, std::string_view id,
                                           std::string_view epoch, double now) {
  const std::shared_ptr<SafeFolder> request = claimed.folder(id, false);
  const std::optional<manifest::StoredRequest> stored = manifest::read(*request, inbox.limits());
  if (!stored || !withinAgeWindow(stored->created, now) || !account::sameText(stored->epoch, epoch)) {
    return std::nullopt;
  }
  const std::shared_ptr<SafeFolder> snapshots = SafeFolder::open(inbox.snapshots(), true);
  const std::shared_ptr<SafeFolder> snapshot = snapshots->makeFolder(id);
  RemovalGuard snapshotGuard(*snapshots, id);
  Restoring restoring{inbox, *request, *snapshot, id, inbox.limits().maxTotalBytes};
  std::vector<ShareInbox::Item> items = manifest::items(
      *stored, inbox.limits(),
      [&restoring](std::int64_t index, std::string_view name) { return restoreFile(restoring, index, name); });
  if (items.empty()) return std::nullopt;
  ShareInbox::Request result{std::string(id), stored->created, std::move(items)};
  snapshotGuard.dismiss();
  return result;
}

}  // namespace

std::optional<ShareInbox::Request> ShareInbox::claim(std::string_view id, std::string_view epoch,
                                                     double now) const noexcept {
  try {
    const std::shared_ptr<SafeFolder> claimed = moveToClaimed(root_, id, epoch);
    if (!claimed) return std::nullopt;
    // From here on the request is consumed: "claimed"/<id> never outlives the call.
    const RemovalGuard claimedGuard(*claimed, id);
    return deliver(*this, *claimed, id, epoch, now);
  } catch (...) {
    return std::nullopt;
  }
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
