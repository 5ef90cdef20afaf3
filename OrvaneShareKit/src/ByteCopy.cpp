#include <OrvaneShareKit/SafeFolder.hpp>

#include "FolderCalls.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "UndoGuard.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

using namespace folderCalls;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

// Errors of FICLONE that mean "this file system cannot clone here".
bool cannotCloneHere(int error) noexcept {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOSYS || error == ENOTTY;
}

// Whose fault a failed FICLONE is. A clone works within one file system
// only, the one the target is being made on, so its other errors (ENOSPC,
// EDQUOT, EIO, EPERM ...) are the target's; ETXTBSY alone names the source
// (a swap file).
Origin cloneFailureOrigin(int error) noexcept { return error == ETXTBSY ? Origin::source : Origin::target; }

// Errors of copy_file_range that mean "the kernel will not copy between
// these two files" (another file system, an old kernel, a file system
// without it); the buffer carries the rest of the copy.
bool kernelCannotCopy(int error) noexcept {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Errors of copy_file_range that could be the source's or the target's: the
// buffer carries the rest of the copy, and its separate read and write say
// whose fault it is. Every other error is the target's (ENOSPC, EDQUOT,
// EFBIG, EPERM ...).
bool kernelCopyIsAmbiguous(int error) noexcept { return error == EIO || error == ETXTBSY; }

// A file whose blocks hold less than its size has holes, as cp judges it.
// A size of 0 never has: files of /proc report 0 and read more.
bool looksSparse(const struct stat& status) noexcept {
  return status.st_size > 0 && static_cast<std::int64_t>(status.st_blocks) * 512 < status.st_size;
}

// The byte copy of one file into a new file: 1 MiB chunks at whole-MiB
// offsets of the source, the limit checked before each chunk is written, so
// the copy never holds more than the limit and a crossing always reports the
// offset at the end of the chunk that crossed (or the end of the source).
// The chunks wholly below the limit cannot cross it: the kernel copies them
// (copy_file_range, as many as it takes per call) while it accepts to, so the
// checks and their payloads do not depend on the kernel. Holes are skipped:
// a sparse source gives a sparse copy of the same size.
class ByteCopy {
 public:
  ByteCopy(int source, int target, std::int64_t maxBytes) noexcept
      : source_(source), target_(target), maxBytes_(maxBytes),
        belowLimit_(maxBytes > 0 ? maxBytes / chunk * chunk : 0) {}

  // Copies from offset 0 to the end of the source.
  void dense() { range(0, std::numeric_limits<std::int64_t>::max()); }

  // Copies only the data extents of a source of `size` bytes, sets the
  // copy's size (a trailing hole included), then copies what the source may
  // have gained meanwhile like dense().
  void sparse(std::int64_t size) {
    // What reading it chunk by chunk would report when the end is reached.
    if (size > maxBytes_) throw SafeFolder::Failure::tooLarge(std::min(size, belowLimit_ + chunk));
    std::int64_t offset = 0;
    while (offset < size) {
      const off_t data = sys::lseek(source_, static_cast<off_t>(offset), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // only a hole from here on
      if (data < 0) throwErrno(Origin::source);
      if (data >= size) break;
      const off_t hole = sys::lseek(source_, data, SEEK_HOLE);
      if (hole < 0) throwErrno(Origin::source);
      const std::int64_t end = std::min<std::int64_t>(hole, size);
      // A source that ends before its reported size (files of /sys) is
      // copied as far as it reads, like the dense copy.
      if (!range(data, end)) return;
      offset = end;
    }
    if (sys::ftruncate(target_, static_cast<off_t>(size)) != 0) throwErrno(Origin::target);
    range(size, std::numeric_limits<std::int64_t>::max());
  }

 private:
  static constexpr std::int64_t chunk = static_cast<std::int64_t>(kCopyChunk);

  // Copies [from, to) to the same offsets of the target. False when the
  // source ended before `to`.
  bool range(std::int64_t from, std::int64_t to) {
    if (from != position_) {
      if (sys::lseek(target_, static_cast<off_t>(from), SEEK_SET) < 0) throwErrno(Origin::target);
    }
    std::int64_t offset = from;
    bool ended = false;
    while (kernelCopies_ && offset < std::min(to, belowLimit_)) {
      auto in = static_cast<off_t>(offset);
      const auto count = static_cast<std::size_t>(std::min(to, belowLimit_) - offset);
      const ssize_t copied = sys::copyFileRange(source_, &in, target_, nullptr, count);
      if (copied == 0) {
        ended = true;
        break;
      }
      if (copied > 0) {
        offset += copied;
      } else if (kernelCannotCopy(errno) || kernelCopyIsAmbiguous(errno)) {
        kernelCopies_ = false;
      } else {
        throwErrno(Origin::target);
      }
    }
    while (!ended && offset < to) {
      // A refusal after a short kernel copy, or an extent starting inside a
      // chunk, leaves the offset inside a chunk: the read finishes that chunk.
      const std::int64_t count = std::min(chunk - offset % chunk, to - offset);
      const ssize_t got =
          sys::pread(source_, buffer(), static_cast<std::size_t>(count), static_cast<off_t>(offset));
      if (got < 0) throwErrno(Origin::source);
      if (got == 0) {
        ended = true;
        break;
      }
      offset += got;
      if (offset > maxBytes_) throw SafeFolder::Failure::tooLarge(offset);
      writeAll(target_, buffer_.get(), static_cast<std::size_t>(got), Origin::target);
    }
    position_ = offset;
    return !ended;
  }

  // One buffer for the whole copy, made only when needed, on the heap: 1 MiB
  // is too much for the stack of a provider's thread.
  char* buffer() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    return buffer_.get();
  }

  int source_;
  int target_;
  std::int64_t maxBytes_;
  std::int64_t belowLimit_;
  std::int64_t position_ = 0;  // the target's file position
  bool kernelCopies_ = true;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

std::int64_t SafeFolder::cloneFile(int source, std::string_view name, std::int64_t maxBytes, Flush flush) const {
  checkName(name);
  const std::string file(name);
  int fd = sys::openat(fd_.get(), file.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(writeOrigin());
  FileDescriptor target(fd);
  if (sys::clone(fd, source) != 0) {
    const int error = errno;
    // The byte copy makes the name afresh; an empty file left here would
    // turn into an EEXIST, the item's fault.
    const bool removed = sys::unlinkat(fd_.get(), file.c_str(), 0) == 0;
    const int unlinkError = errno;
    target.reset();
    if (!cannotCloneHere(error)) throw Failure::system(error, cloneFailureOrigin(error));
    if (!removed) throw Failure::system(unlinkError, writeOrigin());
    copyFile(source, file, maxBytes);
  }
  target.reset();
  auto discard = UndoGuard([&]() noexcept { remove(file); });
  std::int64_t size = 0;
  try {
    const OpenedFile copy = openFile(file, maxBytes);
    size = copy.size;
    settle(copy.fd.get(), flush, writeOrigin());
  } catch (const Failure& failure) {
    // The new file is the target: failing to examine it is the target's fault.
    if (failure.kind() == Failure::Kind::system) throw Failure::system(failure.error(), writeOrigin());
    throw;
  }
  discard.dismiss();
  return size;
}

void SafeFolder::copyFile(int source, const std::string& name, std::int64_t maxBytes) const {
  struct stat status {};
  if (sys::fstat(source, &status) != 0) throwErrno();
  int fd = sys::openat(fd_.get(), name.c_str(), kFileCreateFlags, kFileMode);
  if (fd < 0) throwErrno(writeOrigin());
  FileDescriptor target(fd);
  auto discard = UndoGuard([&]() noexcept {
    sys::unlinkat(fd_.get(), name.c_str(), 0);
    target.reset();
  });
  ByteCopy copy(source, fd, maxBytes);
  if (looksSparse(status)) {
    copy.sparse(static_cast<std::int64_t>(status.st_size));
  } else {
    copy.dense();
  }
  discard.dismiss();
}


}  // namespace orvane
