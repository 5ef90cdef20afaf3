// Whose fault a failure is, decided in one place: the item is dropped when
// the failure is its own, the whole operation fails when it is the machine's.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <cerrno>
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

// True when a failure met reading the store's own data (the account record,
// a request's manifest, folders and stored files) says that the entry is not
// what the layout puts there: missing, a link, a folder, a FIFO or a device
// where a file belongs, a file where a folder belongs, or over its limit.
// That is the entry's own fault (a broken request, no record). Every other
// failure reading the store is the machine's: a read error (EIO), a signal,
// no memory or descriptors.
inline bool isBrokenLayout(const SafeFolder::Failure& failure) noexcept {
  if (failure.kind() != SafeFolder::Failure::Kind::system) return true;
  switch (failure.error()) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
    case ESPIPE:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

// Runs one step reading the store's own data. Absent when the layout is
// broken (isBrokenLayout); any other SafeFolder::Failure is thrown as the
// store's, a fault of the machine, whatever folder it arose in: the store's
// data is never an item's to lose. Other exceptions pass through.
template <class Step>
auto storeStep(Step&& step) -> std::optional<decltype(step())> {
  try {
    return std::forward<Step>(step)();
  } catch (const SafeFolder::Failure& failure) {
    if (isBrokenLayout(failure)) return std::nullopt;
    throw SafeFolder::Failure::system(failure.error(), SafeFolder::Failure::Origin::store);
  }
}

// Runs a step that reads a stored file of the store into a folder outside it
// (a claim's copy): the failures of reading it (the copy's source side) are
// the store's, a fault of the machine, while those of the new file keep
// their origin. Absent, as itemStep, when the failure is the item's own.
template <class Step>
auto copyFromStore(Step&& step) -> std::optional<decltype(step())> {
  return itemStep([&] {
    try {
      return std::forward<Step>(step)();
    } catch (const SafeFolder::Failure& failure) {
      if (failure.kind() != SafeFolder::Failure::Kind::system || failure.origin() != SafeFolder::Failure::Origin::source) {
        throw;
      }
      throw SafeFolder::Failure::system(failure.error(), SafeFolder::Failure::Origin::store);
    }
  });
}

}  // namespace orvane
