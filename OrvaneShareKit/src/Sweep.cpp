#include "StateFolders.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace orvane {
namespace {

// The folders whose direct entries expire: the state folders that exist, then
// the snapshots folder. Nothing is created; the root itself is never swept.
std::vector<std::shared_ptr<SafeFolder>> sweptFolders(const Url& root, const Url& snapshots) {
  std::vector<std::shared_ptr<SafeFolder>> folders;
  try {
    const std::shared_ptr<SafeFolder> inbox = SafeFolder::open(root, SafeFolder::Create::no);
    for (std::string_view name : layout::stateFolders) {
      if (std::shared_ptr<SafeFolder> folder = layout::existingFolder(*inbox, name)) folders.push_back(folder);
    }
  } catch (const SafeFolder::Failure&) {
  }
  try {
    folders.push_back(SafeFolder::open(snapshots, SafeFolder::Create::no));
  } catch (const SafeFolder::Failure&) {
  }
  return folders;
}

// Each entry is judged by its own creation time, which a rename keeps: a
// request's age counts from its folder's creation in "writing". An entry
// whose time cannot be read stays for a later sweep: the time is there on
// every file system (a stand-in where no birth time is kept), so only a
// fault of the machine hides it, and that must never destroy a fresh share.
// A NaN age keeps it too. A removal that was cut short (an entry renamed
// aside) is finished whatever its age. Entries held by a running claim stay
// (the removal tries their lock).
void removeExpired(const SafeFolder& folder, double now) noexcept {
  for (const std::string& name : folder.entries()) {
    if (layout::isBeingRemoved(name)) {
      layout::removeRequest(folder, name);
      continue;
    }
    const std::optional<double> created = folder.creationDate(name);
    if (created && now - *created > ShareInbox::maxAge) layout::removeRequest(folder, name);
  }
}

}  // namespace

void ShareInbox::sweep(double now) const noexcept {
  try {
    for (const std::shared_ptr<SafeFolder>& folder : sweptFolders(root_, snapshots_)) removeExpired(*folder, now);
  } catch (...) {
  }
}

}  // namespace orvane
