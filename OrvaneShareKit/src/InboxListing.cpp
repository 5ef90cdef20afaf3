/*
 * Lists the requests on disk without creating an inbox that is absent: it opens the root, walks
 * the writing, pending and claimed folders in that order, and returns state, name and creation
 * date for the entries it can date. An unopenable root gives an empty list.
 */
#include <OrvaneShareKit/InboxListing.hpp>

#include "StateFolders.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace orvane {

std::vector<InboxEntry> listInbox(const ShareInbox& inbox) {
  static constexpr std::array<std::pair<RequestState, std::string_view>, 3> states = {{
      {RequestState::writing, layout::writing},
      {RequestState::pending, layout::pending},
      {RequestState::claimed, layout::claimed},
  }};
  std::shared_ptr<SafeFolder> root;
  try {
    root = SafeFolder::open(inbox.root(), SafeFolder::Create::no);
  } catch (const SafeFolder::Failure&) {
    return {};
  }
  std::vector<InboxEntry> listed;
  for (const auto& [state, folderName] : states) {
    const std::shared_ptr<SafeFolder> folder = layout::existingFolder(*root, folderName);
    if (!folder) continue;
    std::vector<std::string> names = folder->entries();
    // Sorting is per folder, so the result is ordered by state first and by name within a state,
    // not by date.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      if (layout::isBeingRemoved(name)) continue;
      // An entry can vanish after entries() named it; one without a date is left out.
      if (std::optional<double> created = folder->creationDate(name)) {
        listed.push_back(InboxEntry{state, std::move(name), *created});
      }
    }
  }
  return listed;
}

}  // namespace orvane
