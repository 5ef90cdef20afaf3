// The JSON lines orvane-inbox prints: compact, one value per line, every
// text valid UTF-8 (names and paths that are not are repaired for display).
#pragma once

#include <OrvaneShareKit/ShareInbox.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli::output {

// {"file":ABSOLUTE_PATH}, {"url":TEXT}, {"text":TEXT},
// {"tooLarge":NAME,"bytes":N} or {"unsupported":NAME}.
std::string item(const ShareInbox::Item& item);

// {"id":ID,"created":SECONDS,"items":[ITEM,...]}
std::string request(const ShareInbox::Request& request);

// {"item":ITEM,"bytes":N}
std::string staged(const ShareInbox::Staged& staged);

// {"state":S,"name":N,"age":SECONDS}
std::string entry(std::string_view state, std::string_view name, double age);

// {"linkScheme":S,"appGroup":G,"inboxRoot":DIR,"snapshots":DIR}: the
// folders as absolute paths, or null when there is no inbox.
std::string identity(std::string_view linkScheme, std::string_view appGroup, const std::optional<Url>& inboxRoot,
                     const std::optional<Url>& snapshots);

}  // namespace orvane::cli::output
