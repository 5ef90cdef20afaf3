// Where one item's failure ends: the item is dropped when the failure is its
// own, the whole operation fails when it is the machine's.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <optional>
#include <utility>

namespace orvane {

// Runs one step of taking an item. Absent when the step throws a
// SafeFolder::Failure that is the item's own fault; a machine fault (and any
// other exception, std::bad_alloc included) passes through.
template <class Step>
auto itemStep(Step&& step) -> std::optional<decltype(step())> {
  try {
    return std::forward<Step>(step)();
  } catch (const SafeFolder::Failure& failure) {
    if (failure.machineFault()) throw;
    return std::nullopt;
  }
}

// Runs a step that creates or writes in a folder of the kit: its system
// failures arise at the target, whatever the called operation assumed.
template <class Step>
decltype(auto) atTarget(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const SafeFolder::Failure& failure) {
    if (failure.kind() != SafeFolder::Failure::Kind::system) throw;
    throw SafeFolder::Failure::system(failure.error(), SafeFolder::Failure::Origin::target);
  }
}

}  // namespace orvane
