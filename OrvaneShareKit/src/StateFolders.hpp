// The state folders of the inbox root and the one way inbox operations open
// them when they must not create them.
#pragma once

#include "Layout.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <array>
#include <memory>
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

}  // namespace orvane::layout
