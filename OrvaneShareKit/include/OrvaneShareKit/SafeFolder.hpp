// Every file operation of the kit, relative to an open directory descriptor,
// one path component at a time, never following a symbolic link in the
// component it acts on.
#pragma once

#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/Platform/FileDescriptor.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Owns one open descriptor of a directory (opened O_RDONLY | O_NOFOLLOW |
// O_DIRECTORY | O_CLOEXEC). Shared by reference (std::shared_ptr); the
// descriptor closes when the last holder lets go. The descriptor names the
// directory itself: moving or renaming the directory does not disturb it.
//
// Names given to operations are single components checked by checkName()
// (except moveIn and creationDate). Files are created O_EXCL with mode 0600,
// folders with mode 0700. Nothing retries EINTR, calls fsync or takes a lock.
// One folder may be used from several threads, except that two entries()
// listings of the same folder must not overlap.
class ORVANE_KIT_API SafeFolder {
 public:
  // What a failed operation reports.
  class ORVANE_KIT_API Failure : public std::exception {
   public:
    enum class Kind { system, tooLarge, notRegularFile };

    // Where a system error arose, which decides whose fault it is:
    // - source: opening, measuring or reading the item, or naming its target;
    // - target: creating, writing or renaming in a folder of the kit (the
    //   inbox, a staging folder, the snapshots).
    enum class Origin { source, target };

    // A system call failed with `error` (an errno value) at `origin`; an
    // invalid name is system(EINVAL).
    static Failure system(int error, Origin origin = Origin::source) noexcept {
      return Failure(Kind::system, error, origin);
    }
    // A byte limit was crossed; `bytes` is the count that crossed it.
    static Failure tooLarge(std::int64_t bytes) noexcept { return Failure(Kind::tooLarge, bytes); }
    // The entry is not a regular file.
    static Failure notRegularFile() noexcept { return Failure(Kind::notRegularFile, 0); }

    Kind kind() const noexcept { return kind_; }
    // The errno of `system`; 0 otherwise.
    int error() const noexcept { return kind_ == Kind::system ? static_cast<int>(value_) : 0; }
    // The byte count of `tooLarge`; 0 otherwise.
    std::int64_t bytes() const noexcept { return kind_ == Kind::tooLarge ? value_ : 0; }
    // Where a `system` failure arose; `source` for the other kinds.
    Origin origin() const noexcept { return origin_; }

    // True when the failure is the machine's fault rather than the item's, so
    // that the whole operation fails instead of dropping one item:
    // - anywhere: EMFILE, ENFILE, ENOMEM;
    // - at the target: ENOSPC, EDQUOT, EFBIG, EROFS, EIO, EACCES, EPERM and
    //   ENOENT (a folder of the kit went away).
    // Everything else is the item's own fault: any failure at the source
    // (ENOENT, ENOTDIR, ELOOP, EISDIR, ENXIO, EACCES, EPERM, ETXTBSY, ESTALE,
    // EIO, notRegularFile, tooLarge) and a target name the file system refuses
    // (EEXIST, ENAMETOOLONG, EINVAL, EILSEQ).
    bool machineFault() const noexcept;

    // A short text: "system error 2 (No such file or directory)",
    // "too large: 1025 bytes", "not a regular file".
    const char* what() const noexcept override;
    // Same kind and payload (the origin is not compared).
    bool operator==(const Failure& other) const noexcept {
      return kind_ == other.kind_ && value_ == other.value_;
    }

   private:
    Failure(Kind kind, std::int64_t value, Origin origin = Origin::source) noexcept;
    Kind kind_;
    std::int64_t value_;
    Origin origin_;
    char text_[96];
  };

  // A read descriptor handed to the caller, with the size it had when opened.
  struct OpenedFile {
    FileDescriptor fd;
    std::int64_t size = 0;
  };

  // Takes ownership of `fd`, a directory opened with the folder-open flags.
  explicit SafeFolder(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;

  // Opens the directory at the file URL's absolute path. With `create`, the
  // directory and its missing parents are made first by
  // FileManager::createDirectory, whose std::filesystem::filesystem_error
  // passes through unchanged. Only the last component is protected from
  // links. Throws Failure::system(errno) when the open fails: ENOENT when
  // missing, ENOTDIR for a file or a symbolic link (Linux reports a link
  // refused under O_DIRECTORY | O_NOFOLLOW as ENOTDIR, not ELOOP).
  static std::shared_ptr<SafeFolder> open(const Url& url, bool create);

  // Opens the subfolder `name`. With `create`, a missing one is made (0700);
  // one created by someone else meanwhile is accepted. Throws system(errno) of
  // the last failing call: ENOTDIR for a file or a symbolic link (never
  // followed), ENOENT when missing without create. Creates nothing on failure
  // unless the final open fails after mkdirat.
  std::shared_ptr<SafeFolder> folder(std::string_view name, bool create) const;

  // Creates the subfolder `name` (0700, must not exist: EEXIST otherwise)
  // and opens it. If opening fails after creation, the empty directory stays.
  std::shared_ptr<SafeFolder> makeFolder(std::string_view name) const;

  // Opens the regular file `name` for reading (O_NONBLOCK, so a FIFO never
  // waits) and measures it. Throws system(ELOOP) for a link, notRegularFile
  // for a FIFO, device or directory, tooLarge(size) when larger than
  // `maxBytes` (equal passes). No descriptor stays open after a failure.
  OpenedFile openFile(std::string_view name, std::int64_t maxBytes) const;

  // Creates `name` exclusively (0600) and writes all of `contents`. Throws
  // system(EEXIST) when the name exists (the existing entry is unchanged) and
  // system(errno) on a failed or short write, after which the partial file
  // stays for the caller to remove.
  void writeFile(std::string_view name, std::string_view contents) const;

  // Makes `name` a copy of the whole regular file open on `source` (neither
  // closed nor moved): a clone where the file system shares storage, a byte
  // copy where it cannot clone. Returns the size of the new file. Throws
  // system(EEXIST) for an existing name, notRegularFile, tooLarge (the byte
  // copy: the offset that crossed `maxBytes`; after a clone: the full size),
  // or system(errno). Nothing of `name` is left after a failure.
  std::int64_t cloneFile(int source, std::string_view name, std::int64_t maxBytes) const;

  // Removes `name`: a file or link by unlink (a link's target is never
  // touched), a folder with everything below it. Never fails; what cannot be
  // removed stays. Invalid names are ignored. Depth does not grow the stack,
  // but one descriptor is held per level: below the depth where descriptors
  // run out (EMFILE), the tree stays.
  void remove(std::string_view name) const noexcept;

  // Renames `name` in this folder to `newName` in `destination` (which may be
  // this folder). A plain rename: an existing file, or empty directory when a
  // directory moves, is replaced. Throws system(errno); both sides are
  // unchanged after a failure.
  void rename(std::string_view name, const SafeFolder& destination, std::string_view newName) const;

  // The names in this folder, exactly as the directory holds them (bytes, not
  // necessarily UTF-8), without "." and "..". Never fails: an error gives a
  // shorter or empty list.
  std::vector<std::string> entries() const noexcept;

  // Moves the file at the absolute `path` to `name` in this folder by one
  // rename. True when it moved. `name` is not checked.
  bool moveIn(const std::string& path, std::string_view name) const noexcept;

  // The creation (birth) time of entry `name` (not followed when a link);
  // where the file system keeps no birth time, the older of modification and
  // status-change time. Absent when the entry cannot be examined.
  std::optional<double> creationDate(std::string_view name) const noexcept;

  // Throws system(EINVAL) unless `name` is one non-empty path component of at
  // most 255 bytes: not "." or "..", no "/" and no NUL.
  static void checkName(std::string_view name);

  // The size of the regular file open on `fd`. Throws system(errno) when
  // fstat fails and notRegularFile for anything else than a regular file.
  static std::int64_t regularFileSize(int fd);

  // Reads from the descriptor's position to the end (64 KiB at a time).
  // Throws tooLarge(collected + chunk) as soon as that exceeds `maxBytes`
  // (equal passes), system(errno) on a read error. The descriptor stays open.
  static std::string readAll(int fd, std::int64_t maxBytes);

  // True when this folder belongs to the calling user (effective uid) and
  // nobody else may write it: not writable by others, and writable by its
  // group only when that group is the caller's primary group (user-private
  // groups). False when it cannot be examined.
  bool isPrivate() const noexcept;

  int fd() const noexcept { return fd_.get(); }

 private:
  // The byte copy behind cloneFile: creates `name` (0600) and copies 1 MiB
  // chunks by absolute offset, throwing tooLarge(offset) before writing a
  // chunk that crosses `maxBytes`. The chunks wholly below the limit go
  // through copy_file_range while the kernel accepts, the rest through one
  // 1 MiB buffer. Leaves nothing of `name` after a failure.
  void copyFile(int source, const std::string& name, std::int64_t maxBytes) const;

  FileDescriptor fd_;
};

}  // namespace orvane
