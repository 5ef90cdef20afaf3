#include <OrvaneShareKit/InboxListing.hpp>

#include "ItemStep.hpp"
#include "StateFolders.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace orvane {

// The state folders are the store's own data: a missing one (or a link in
// its place) lists nothing, while a fault of the machine opening or listing
// one is thrown, never taken for an empty inbox.
std::vector<InboxEntry> listInbox(const ShareInbox& inbox) try {
  static constexpr std::array<std::pair<RequestState, std::string_view>, 3> states = {{
      {RequestState::writing, layout::writing},
      {RequestState::pending, layout::pending},
      {RequestState::claimed, layout::claimed},
  }};
  const std::optional<std::shared_ptr<SafeFolder>> root =
      storeStep([&] { return SafeFolder::open(inbox.root(), SafeFolder::Create::no); });
  if (!root) return {};
  std::vector<InboxEntry> listed;
  for (const auto& [state, folderName] : states) {
    const std::string_view stateFolder = folderName;  // clang before 16 captures no structured binding
    const std::optional<std::shared_ptr<SafeFolder>> folder =
        storeStep([&] { return (*root)->folder(stateFolder, SafeFolder::Create::no); });
    if (!folder) continue;
    std::vector<std::string> names = (*folder)->entriesOrThrow();
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      if (layout::isBeingRemoved(name)) continue;
      if (std::optional<double> created = (*folder)->creationDate(name)) {
        listed.push_back(InboxEntry{state, std::move(name), *created});
      }
    }
  }
  return listed;
} catch (...) {
  if (std::optional<ShareInbox::MachineFault> fault = asMachineFault()) throw *fault;
  throw;
}

}  // namespace orvane
