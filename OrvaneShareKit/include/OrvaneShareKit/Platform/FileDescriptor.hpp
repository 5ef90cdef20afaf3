// One owner per open descriptor.
#pragma once

#include <OrvaneShareKit/Export.hpp>

#include <utility>

namespace orvane {

// Move-only owner of one open descriptor. The destructor closes it exactly
// once; close is never retried after EINTR (the descriptor is gone on Linux
// whatever close reports).
class ORVANE_KIT_API FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace orvane
