// Whose fault a failure is, decided in one place: the item is dropped when
// the failure is its own, the whole operation fails when it is the machine's.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>
#include <optional>
#include <utility>

namespace orvane {

// True when the exception in flight is a fault of the machine: a
// SafeFolder::Failure with machineFault(), running out of memory
// (std::bad_alloc), a std::filesystem::filesystem_error, which only making a
// folder of the kit throws (SafeFolder::createDirectory), or a
// ShareInbox::MachineFault. Anything else is not. Call only inside a catch
// handler.
inline bool machineFaultInFlight() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return failure.machineFault();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (const ShareInbox::MachineFault&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The exception in flight as the caller sees a fault of the machine: a
// SafeFolder::Failure (whatever its origin: the caller decides that it is
// not the item's), a filesystem_error, std::bad_alloc or a MachineFault.
// Absent for any other exception. Call only inside a catch handler.
inline std::optional<ShareInbox::MachineFault> asMachineFault() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return ShareInbox::MachineFault(failure.error(), failure.what());
  } catch (const std::bad_alloc&) {
    return ShareInbox::MachineFault(ENOMEM, "out of memory");
  } catch (const std::filesystem::filesystem_error& error) {
    const std::error_category& category = error.code().category();
    const bool isErrno = category == std::generic_category() || category == std::system_category();
    return ShareInbox::MachineFault(isErrno ? error.code().value() : 0, error.what());
  } catch (const ShareInbox::MachineFault& fault) {
    return fault;
  } catch (...) {
    return std::nullopt;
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
