// Undo for a half-made entry: removed when the scope ends, unless dismissed.
#pragma once

#include "UndoGuard.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <string>
#include <string_view>

namespace orvane {

// An UndoGuard that removes entry `name` of `folder` (with everything below
// it). The folder must outlive the guard.
inline auto removalGuard(const SafeFolder& folder, std::string_view name) {
  return UndoGuard([&folder, entry = std::string(name)]() noexcept { folder.remove(entry); });
}

}  // namespace orvane
