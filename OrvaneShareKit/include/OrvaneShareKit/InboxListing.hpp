// What lies in an inbox's state folders, for an application that shows the
// shares waiting for it (at start, say) and for tools. Reading only.
#pragma once

#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <string>
#include <vector>

namespace orvane {

// The state folder a request folder lies in: built in "writing", waiting to
// be claimed in "pending", being claimed in "claimed".
enum class RequestState { writing, pending, claimed };

// One direct entry of a state folder.
struct InboxEntry {
  RequestState state = RequestState::pending;
  // Exactly as the folder holds it (bytes, not necessarily UTF-8): a request
  // identifier (ShareInbox::isRequestId), or another name, anything else
  // placed there.
  std::string name;
  // When the entry was created, seconds since 1970 (the creation time the
  // sweep judges; a rename between state folders keeps it).
  double created = 0;
  bool operator==(const InboxEntry&) const = default;
};

// Every direct entry of "writing", "pending" and "claimed" of `inbox`, the
// states in that order and each state's names in byte order, except a
// request being removed (renamed aside to "removing.<id>": it is gone for
// every claim already). A missing inbox or state folder (or a link or file
// in its place) contributes nothing, as does an entry that vanishes or whose
// creation time cannot be read while it is listed. Creates and changes
// nothing; a request may move or go as soon as it is listed. Throws
// ShareInbox::MachineFault when a fault of the machine (EIO, no descriptor
// or memory left, EACCES ...) stops the inbox or a state folder from being
// opened or listed whole: an inbox that could not be listed is never an
// empty one.
ORVANE_KIT_API std::vector<InboxEntry> listInbox(const ShareInbox& inbox);

}  // namespace orvane
