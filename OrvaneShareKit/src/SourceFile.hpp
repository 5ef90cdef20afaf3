// The one way the kit opens a file handed to it from outside the trees it
// guards (staging's source, a file item given by location).
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <string>

namespace orvane {

// Opens the file at `path` read-only (O_NONBLOCK, so a FIFO never waits;
// O_CLOEXEC) and measures it. A symbolic link at the path is followed: the
// file lies outside the kit's trees. Throws SafeFolder::Failure arising at
// the source: system(errno) when the open or fstat fails, notRegularFile for
// anything but a regular file. No descriptor stays open after a failure.
[[nodiscard]] SafeFolder::OpenedFile openSourceFile(const std::string& path);

}  // namespace orvane
