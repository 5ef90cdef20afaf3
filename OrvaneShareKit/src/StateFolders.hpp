// The state folders of the inbox root and the one way inbox operations open
// them when they must not create them.
#pragma once

#include "FreshIdentifier.hpp"
#include "Layout.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::layout {

// The order in which discard, the sweep and closing an account visit them.
inline constexpr std::array<std::string_view, 3> stateFolders = {writing, pending, claimed};

// The existing subfolder `name` of `parent`, or null when it is missing or
// cannot be opened (a link or a file in its place included). Creates nothing.
inline std::shared_ptr<SafeFolder> existingFolder(const SafeFolder& parent, std::string_view name) noexcept {
  try {
    return parent.folder(name, SafeFolder::Create::no);
  } catch (...) {
    return nullptr;
  }
}

// What a request folder is renamed to while it is being removed: never a
// request identifier, so no claim can take it. The listing leaves such
// entries out, and the sweep finishes one whenever no running removal holds
// it.
inline constexpr std::string_view removingPrefix = "removing.";

inline bool isBeingRemoved(std::string_view name) noexcept { return name.starts_with(removingPrefix); }

// Renames entry `name` of `folder` aside to a fresh "removing.<id>" and
// returns that name. Throws the rename's failure (nothing moved then).
inline std::string renameAside(const SafeFolder& folder, std::string_view name) {
  std::string aside = std::string(removingPrefix) + uuid::freshIdentifier();
  folder.rename(name, folder, aside);
  return aside;
}

// Removes the aside entry `aside` of `folder`, the request folder open and
// locked as `request`: the cheap way first (the manifest, then the folder if
// that emptied it, which is all a request of texts and links holds), then the
// general removal, which never follows a link.
inline void removeAside(const SafeFolder& folder, std::string_view aside, const SafeFolder& request) noexcept {
  request.remove(manifest);
  if (folder.removeEmptyFolder(aside)) return;
  folder.remove(aside);
}

// Removes entry `name` of the state folder `folder` (or of the snapshots
// folder), unless a running claim holds it, so that a claim gets a request
// whole or not at all and keeps what it holds. A folder is opened and locked
// without waiting (left as it is when another holds the lock), must still be
// named `name`, and is renamed aside, then removed under its new name with
// the lock held; an entry that is no folder (a file, a link) holds no lock
// and is renamed aside and removed alike. A removal cut short (a failing
// call, a killed process) leaves only the aside name, which the next sweep
// finishes. Where the rename fails, the entry is removed in place. Says
// whether there was nothing to remove, or the entry was left: held, or it
// could not be opened to try its lock (what cannot be examined is never
// taken from a claim).
enum class Removal { absent, removed, left };
inline Removal removeRequest(const SafeFolder& folder, std::string_view name) noexcept {
  std::shared_ptr<SafeFolder> request;
  try {
    request = folder.folder(name, SafeFolder::Create::no);
  } catch (const SafeFolder::Failure& failure) {
    if (failure.error() == ENOENT) return Removal::absent;
    if (failure.error() != ENOTDIR) return Removal::left;
  } catch (...) {
    return Removal::left;
  }
  try {
    if (request && (!request->tryLock() || !folder.isSameEntry(name, request->fd()))) return Removal::left;
  } catch (...) {
    return Removal::left;
  }
  if (request && isBeingRemoved(name)) {
    removeAside(folder, name, *request);
    return Removal::removed;
  }
  std::string aside;
  try {
    aside = renameAside(folder, name);
  } catch (...) {
    folder.remove(name);
    return Removal::removed;
  }
  if (request) {
    removeAside(folder, aside, *request);
  } else {
    folder.remove(aside);
  }
  return Removal::removed;
}

}  // namespace orvane::layout
