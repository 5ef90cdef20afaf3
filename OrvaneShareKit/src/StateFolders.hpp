// The state folders of the inbox root and the one way inbox operations open
// them when they must not create them.
#pragma once

#include "Layout.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <array>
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
    return parent.folder(name, false);
  } catch (...) {
    return nullptr;
  }
}

// What a request folder is renamed to while it is being removed: never a
// request identifier, so no claim can take it.
inline constexpr std::string_view removingPrefix = "removing.";

// Removes entry `name` of the state folder `folder` so that a claim gets the
// request whole or not at all: the entry is first renamed aside, then removed
// under its new name. A removal cut short (a failing call, a killed process)
// leaves only the aside name, which the sweep takes once it is a day old (a
// rename keeps the creation time) and closing the account empties. Where the
// rename fails, the entry is removed in place.
inline void removeRequest(const SafeFolder& folder, std::string_view name) noexcept {
  try {
    const std::string aside = std::string(removingPrefix) + uuid::freshIdentifier();
    folder.rename(name, folder, aside);
    folder.remove(aside);
    return;
  } catch (...) {
  }
  folder.remove(name);
}

}  // namespace orvane::layout
