#include "StateFolders.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <memory>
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
// whose time cannot be read counts as expired; a NaN age keeps it. A removal
// that was cut short (an entry renamed aside) is finished whatever its age.
// Entries held by a running claim stay (the removal tries their lock).
void removeExpired(const SafeFolder& folder, double now) noexcept {
  for (const std::string& name : folder.entries()) {
    const double created = folder.creationDate(name).value_or(clock::distantPast);
    if (layout::isBeingRemoved(name) || now - created > ShareInbox::maxAge) layout::removeRequest(folder, name);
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
