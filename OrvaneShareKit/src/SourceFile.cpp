/*
 * Measures the descriptor it has just opened, not the path again, so size and contents belong to
 * the same file.
 */
#include "SourceFile.hpp"

#include "SystemCalls/Syscalls.hpp"

#include <OrvaneShareKit/Platform/FileDescriptor.hpp>

#include <fcntl.h>

namespace orvane {

SafeFolder::OpenedFile openSourceFile(const std::string& path) {
  FileDescriptor file(sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) throw SafeFolder::Failure::system(errno, SafeFolder::Failure::Origin::source);
  // Throwing here closes the descriptor through `file`.
  const std::int64_t size = SafeFolder::regularFileSize(file.get());
  return SafeFolder::OpenedFile{std::move(file), size};
}

}  // namespace orvane
