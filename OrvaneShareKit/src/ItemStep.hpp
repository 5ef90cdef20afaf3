// Whose fault a failure is, decided in one place: the item is dropped when
// the failure is its own, the whole operation fails when it is the machine's.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <filesystem>
#include <new>
#include <optional>
#include <utility>

namespace orvane {

// True when the exception in flight is a fault of the machine: a
// SafeFolder::Failure with machineFault(), running out of memory
// (std::bad_alloc), or a std::filesystem::filesystem_error, which only
// making a folder of the kit throws (SafeFolder::createDirectory). Anything
// else is not. Call only inside a catch handler.
inline bool machineFaultInFlight() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return failure.machineFault();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs one step of taking an item. Absent when the step throws a
// SafeFolder::Failure that is the item's own fault; a machine fault (and any
// other exception) passes through.
template <class Step>
auto itemStep(Step&& step) -> std::optional<decltype(step())> {
  try {
    return std::forward<Step>(step)();
  } catch (const SafeFolder::Failure&) {
    if (machineFaultInFlight()) throw;
    return std::nullopt;
  }
}

}  // namespace orvane
