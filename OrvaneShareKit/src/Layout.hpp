// Names on disk, shared by every inbox operation.
#pragma once

#include <string_view>

namespace orvane::layout {
inline constexpr std::string_view inboxFolder = "ShareInbox";
inline constexpr std::string_view snapshotsFolder = "ShareSnapshots";
inline constexpr std::string_view account = "account";
// The next three names are the folders of the three request states, paired with RequestState in
// listInbox. Renaming one hides from that listing whatever already lies under the old name.
inline constexpr std::string_view writing = "writing";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view claimed = "claimed";
inline constexpr std::string_view files = "files";
inline constexpr std::string_view manifest = "request.json";
}  // namespace orvane::layout
