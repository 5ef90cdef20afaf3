// Replacing a small file in one step: readers see the old contents or the new,
// never a part. The kit keeps its account record this way; an application
// may keep its own small files (a session, settings) the same way.
#pragma once

#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <string_view>

namespace orvane::atomicFile {

// Makes `name` in `folder` a regular file holding exactly `contents`, on
// stable storage when the call returns: writes a temporary "<name>.<fresh
// id>" (exclusive create, 0600) and flushes its data, renames it onto `name`,
// replacing any earlier file in one atomic step, and flushes `folder`. After
// a power cut a reader finds the earlier file or the new one, whole; once the
// call has returned, the new one. Throws SafeFolder::Failure: system(EINVAL)
// when `name` plus the suffix is no valid name, the failure of writing,
// flushing or renaming the temporary otherwise, after which the earlier file
// is unchanged and the temporary removed (unless the process dies first: see
// removeAbandoned); or the failure of the last flush (EIO, say), after which
// the new file is in place but not known to be on stable storage (a power cut
// may bring back the earlier one). A failed flush is never retried. Nothing
// is locked: of two racing replacements the later rename wins.
ORVANE_KIT_API void replace(const SafeFolder& folder, std::string_view name, std::string_view contents);

// Removes the temporaries of `name` that replacements cut short by a killed
// process left in `folder`: entries "<name>.<request-id-form id>" created
// more than `olderThan` seconds before `now`. A younger one may belong to a
// replacement running now and stays, as does one whose creation time cannot
// be read. Best effort; never throws.
ORVANE_KIT_API void removeAbandoned(const SafeFolder& folder, std::string_view name, double now,
                                    double olderThan) noexcept;

}  // namespace orvane::atomicFile
