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

#include <sys/types.h>

namespace orvane {

// Owns one open descriptor of a directory (opened O_RDONLY | O_NOFOLLOW |
// O_DIRECTORY | O_CLOEXEC). Shared by reference (std::shared_ptr); the
// descriptor closes when the last holder lets go. The descriptor names the
// directory itself: moving or renaming the directory does not disturb it.
//
// Names given to operations are single components checked by checkName()
// (except moveIn and creationDate). Files are created O_EXCL with mode 0600,
// folders with mode 0700. Nothing retries EINTR; a lock is taken only by
// lock() and tryLock(). Nothing is flushed to stable storage unless the
// operation says so: the flushes are flush(), flushFile(), Create::durably,
// createDirectory() for the levels it makes, and writeFile() and cloneFile()
// when asked. A failed flush throws system(errno) where the folder writes
// (the target, or the store in a folder of the store) and is never retried:
// after a failed flush the kernel may have marked the unwritten pages clean,
// so a second flush that succeeds would prove nothing. One folder may be used from several threads.
class ORVANE_KIT_API SafeFolder {
 public:
  // What a failed operation reports.
  class ORVANE_KIT_API Failure : public std::exception {
   public:
    enum class Kind { system, tooLarge, notRegularFile };

    // Where a system error arose, which decides whose fault it is:
    // - source: opening, measuring or reading the item, or naming its target;
    // - target: creating, writing or renaming in a folder of the kit (the
    //   inbox, a staging folder, the snapshots);
    // - store: the store's own data (the account record, a manifest, the
    //   request's own folders and stored files as a claim reads them).
    // The folder an operation acts in decides (see SafeFolder's origin()).
    enum class Origin { source, target, store };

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
    // - anywhere: EINTR (a signal: it passes, so nothing may be dropped or
    //   destroyed for it), EWOULDBLOCK (a file under another's lease, which
    //   an open that must not wait meets until the holder lets go), EMFILE,
    //   ENFILE, ENOMEM, and ENOSPC, EDQUOT, EFBIG, EROFS (which only the
    //   target can give);
    // - at the target: EIO, EACCES, EPERM and ENOENT (a folder of the kit
    //   went away);
    // - in the store: every system error (the store's data is never an
    //   item's to lose).
    // Everything else is the item's own fault: any failure at the source
    // (ENOENT, ENOTDIR, ELOOP, EISDIR, ENXIO, EACCES, EPERM, ETXTBSY, ESTALE,
    // EIO, notRegularFile, tooLarge) and a target name the file system refuses
    // (EEXIST, ENAMETOOLONG, EINVAL, EILSEQ). EINTR is never retried: the
    // operation fails. Running out of memory (std::bad_alloc) is the
    // machine's fault too; it travels as itself, not as a Failure (see
    // machineFaultInFlight()).
    //
    // The copy operations tag their failures: opening, measuring and reading
    // the source, and an invalid name, are the source; creating, writing,
    // sizing and re-examining the new file are the target. A failed FICLONE
    // is the target's (it works within the target's file system only),
    // except ETXTBSY; a copy_file_range that fails with EIO or ETXTBSY hands
    // the rest to the buffered copy, whose separate read and write decide.
    bool machineFault() const noexcept;

    // A short text: "system error 2 (No such file or directory)",
    // "too large: 1025 bytes", "not a regular file".
    const char* what() const noexcept override;
    // Same kind, payload and origin.
    bool operator==(const Failure& other) const noexcept {
      return kind_ == other.kind_ && value_ == other.value_ && origin_ == other.origin_;
    }

   private:
    Failure(Kind kind, std::int64_t value, Origin origin = Origin::source) noexcept;
    Kind kind_;
    std::int64_t value_;
    Origin origin_;
    char text_[96];
  };

  // How far a file operation takes the data it wrote toward stable storage
  // before it returns.
  enum class Flush {
    none,       // left to the kernel's write-back: a power cut may lose it
    writeBack,  // write-back started (sync_file_range), not waited for, so
                // that a later flush waits less; nothing is promised yet
    data,       // the data and the size on stable storage (fdatasync); the
                // file's name is so only once its folder is flushed (flush())
  };

  // Whether an open makes the folder when it is missing, and so opens it for
  // writing (see open() and folder()).
  enum class Create {
    no,         // it must exist; opened for reading
    ifMissing,  // made (0700) when missing; opened for writing
    durably,    // as ifMissing, and a folder made is on stable storage when
                // the call returns: folder() flushes this folder when `name`
                // was missing (made here, or by another process between the
                // look-up and the mkdir; an existing folder costs no flush),
                // open() makes its levels durably either way
  };

  // A read descriptor handed to the caller, with the size it had when opened.
  struct OpenedFile {
    FileDescriptor fd;
    std::int64_t size = 0;
  };

  // Takes ownership of `fd`, a directory opened with the folder-open flags,
  // whose failures arise at `origin` (see origin()).
  explicit SafeFolder(FileDescriptor fd, Failure::Origin origin = Failure::Origin::source) noexcept
      : fd_(std::move(fd)), origin_(origin) {}
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;

  // Opens the directory at the file URL's absolute path; only the last
  // component is protected from links. Throws Failure::system(errno): ENOENT
  // when missing, ENOTDIR for a file or a symbolic link (Linux reports a
  // link refused under O_DIRECTORY | O_NOFOLLOW as ENOTDIR, not ELOOP).
  //
  // With `create` the folder is opened for writing: a missing one is made
  // first with its missing parents (createDirectory), whose
  // std::filesystem::filesystem_error passes through; then a folder of the
  // caller's that others may write (o+w, or g+w when its group is not the
  // caller's user-private group: its primary group, named as the caller, no
  // other member) is tightened to 0700, and one that another user
  // owns and others may write is refused with system(EACCES), since its
  // owner decides who reads what is put there. Every Failure of an open
  // with `create` has Origin::target, without it Origin::source.
  [[nodiscard]] static std::shared_ptr<SafeFolder> open(const Url& url, Create create);

  // open() with `create`, refusing with system(EACCES) a folder that the
  // caller (effective uid) does not own, whatever its mode, so that what is
  // made there is private to the caller. Nothing is changed before a refusal.
  [[nodiscard]] static std::shared_ptr<SafeFolder> openPrivate(const Url& url);

  // open() of a folder that holds the store's own data: the same checks,
  // and every Failure of the open, and of any operation in the folder or in
  // the folders opened from it, has Origin::store.
  [[nodiscard]] static std::shared_ptr<SafeFolder> openStore(const Url& url, Create create);

  // Creates the folder at the file URL's absolute path and every missing
  // parent, each made 0700 whatever the group and other bits of the umask.
  // Existing levels are passed through as a path lookup does (links
  // followed); an existing folder, or a link to one, is success. Throws
  // std::filesystem::filesystem_error with the errno of the failing call and
  // the path: ENOTDIR when a file is in the way, EACCES when a level may not
  // be searched or written. Levels made before a failure stay. The folder
  // that holds a level it made (or found made by another process after its
  // own look-up missed it) is flushed right after, so every level made is on
  // stable storage when the call returns (except in a folder the caller may
  // write but not read, which cannot be opened to be flushed); a failed flush
  // throws like a failed mkdir. Existing levels cost no flush.
  static void createDirectory(const Url& folder);

  // Opens the subfolder `name`. With `create`, a missing one is made (0700);
  // one created by someone else meanwhile is accepted; an existing one is
  // opened for writing as open() with `create` says (tightened, or refused
  // with EACCES). Throws system(errno) of the last failing call: ENOTDIR for
  // a file or a symbolic link (never followed), ENOENT when missing without
  // create; with the origin of the folder opened (see origin()). Creates nothing on
  // failure unless the final open fails after mkdirat.
  [[nodiscard]] std::shared_ptr<SafeFolder> folder(std::string_view name, Create create) const;

  // Creates the subfolder `name` (0700, must not exist: EEXIST otherwise)
  // without opening it; failures arise at the target (the store's in the
  // store).
  void createFolder(std::string_view name) const;

  // createFolder(), then opens the new folder; failures arise at the target
  // (the store's in the store).
  // If opening fails after creation, the empty directory stays.
  [[nodiscard]] std::shared_ptr<SafeFolder> makeFolder(std::string_view name) const;

  // Opens the regular file `name` for reading (O_NONBLOCK, so a FIFO never
  // waits) and measures it. Throws system(ELOOP) for a link, notRegularFile
  // for a FIFO, device or directory, tooLarge(size) when larger than
  // `maxBytes` (equal passes). No descriptor stays open after a failure.
  [[nodiscard]] OpenedFile openFile(std::string_view name, std::int64_t maxBytes) const;

  // The whole contents of the file `name` (opened as openFile() opens it,
  // without measuring it), read from its start by pread until a read returns
  // 0: a short read is not the end (a file system may return less than asked
  // anywhere), so a small file costs two reads. Throws system(errno) at the
  // source: ELOOP for a link, ESPIPE for a FIFO, EISDIR for a folder, the
  // read's error (EINTR included, never retried); tooLarge(bytes read) as
  // soon as more than `maxBytes` were read (equal passes). No descriptor
  // stays open.
  [[nodiscard]] std::string readFile(std::string_view name, std::int64_t maxBytes) const;

  // Creates `name` exclusively (0600), writes all of `contents` and takes it
  // as far toward stable storage as `flush` says. Throws system(EEXIST) when
  // the name exists (the existing entry is unchanged) and system(errno) on a
  // failed or short write or a failed flush, after which the partial file
  // stays for the caller to remove. Its system failures arise at the target.
  void writeFile(std::string_view name, std::string_view contents, Flush flush = Flush::none) const;

  // Takes the existing regular file `name` (not followed when a link) as far
  // toward stable storage as `flush` says; Flush::none does nothing. Throws
  // system(errno) where this folder writes (the target, or the store): the
  // open's (ELOOP for a link, ENOENT when missing) or the flush's (EIO,
  // ENOSPC, EDQUOT, EROFS ...).
  void flushFile(std::string_view name, Flush flush = Flush::data) const;

  // Flushes this folder itself (fsync of its descriptor): its entries, as
  // they stand, are on stable storage when the call returns. A file's own
  // data is not: see Flush. Throws system(errno) where this folder writes
  // (the target, or the store).
  void flush() const;

  // Makes `name` a copy of the whole regular file open on `source` (neither
  // closed nor moved): a clone where the file system shares storage, a byte
  // copy where it cannot clone. The byte copy carries data extents only, so
  // holes stay holes; sizes and limits count the holes like data. Returns
  // the size of the new file, whose data `flush` takes toward stable storage
  // before the call returns (Flush::data: the durable copy; its name still
  // needs flush() of this folder). Throws system(EINVAL) for an invalid name,
  // system(EEXIST) for an existing name, notRegularFile, tooLarge (the byte
  // copy: the offset at the end of the 1 MiB chunk that crossed `maxBytes`,
  // or the source's end; after a clone: the full size), or system(errno)
  // tagged with its origin (see Failure::machineFault; a failed flush is the
  // target's). Nothing of `name` is left after a failure.
  std::int64_t cloneFile(int source, std::string_view name, std::int64_t maxBytes,
                         Flush flush = Flush::none) const;

  // Removes `name`: a file or link by unlink (a link's target is never
  // touched), a folder with everything below it, at any depth. Never fails;
  // what cannot be removed stays (an empty folder goes even when it cannot
  // be opened). Invalid names are ignored. Depth costs
  // neither stack nor descriptors: at most 16 levels stay open at a time
  // (fewer when the process runs out of descriptors), and a level reached
  // again on the way back up must be the very directory it was (device and
  // inode), reached through ".." or downwards by name without following a
  // link. A level that was moved or replaced meanwhile is left with what it
  // still holds; nothing outside the tree is touched.
  void remove(std::string_view name) const noexcept;

  // Renames `name` in this folder to `newName` in `destination` (which may be
  // this folder). A plain rename: an existing file, or empty directory when a
  // directory moves, is replaced. Throws system(errno); both sides are
  // unchanged after a failure. Its failures are the destination's writing
  // (see origin()): the target, or the store.
  void rename(std::string_view name, const SafeFolder& destination, std::string_view newName) const;

  // The names in this folder, exactly as the directory holds them (bytes, not
  // necessarily UTF-8), without "." and "..". Each listing opens the folder
  // afresh, so listings may overlap. Never fails: an error gives a shorter or
  // empty list.
  [[nodiscard]] std::vector<std::string> entries() const noexcept;

  // entries() for a caller that must not take a failed listing for a short
  // one: throws system(errno) where the folder reads when the folder cannot
  // be listed whole (no descriptor left, a read error of the directory).
  [[nodiscard]] std::vector<std::string> entriesOrThrow() const;

  // Moves the file at the absolute `path` to `name` in this folder by one
  // rename. True when it moved. `name` is not checked.
  [[nodiscard]] bool moveIn(const std::string& path, std::string_view name) const noexcept;

  // Takes an exclusive advisory lock (flock) on this folder's open
  // descriptor; lock() waits for it, tryLock() returns false at once when
  // another open of the folder holds it. The lock stays with the directory
  // whatever becomes of its name (a rename moves it along) and ends when the
  // last descriptor of this open closes: this object's, and the copies a
  // process forked meanwhile inherited. Throws system(errno) otherwise:
  // EINTR (a signal while waiting), ENOLCK, ENOMEM.
  void lock() const;
  [[nodiscard]] bool tryLock() const;

  // True when entry `name` (not followed when a link) is the very file or
  // directory open on `fd`: same device and inode. False when the name is
  // missing (ENOENT) or another entry. Throws system(errno) when the entry
  // cannot be examined otherwise (a failing statx says nothing).
  [[nodiscard]] bool isSameEntry(std::string_view name, int fd) const;

  // True when entry `name` is verifiably absent: its statx fails with
  // ENOENT. A statx that fails otherwise (EIO, ENOMEM, EMFILE, EINTR...) is
  // not gone, nor is an invalid name.
  [[nodiscard]] bool isGone(std::string_view name) const noexcept;

  // Removes the entry `name` when it is an empty folder (one unlinkat). True
  // when it was removed; nothing else is ever touched.
  [[nodiscard]] bool removeEmptyFolder(std::string_view name) const noexcept;

  // The user id that owns this folder itself. Throws system(errno) of the
  // fstat where the folder reads.
  [[nodiscard]] uid_t owner() const;

  // The creation (birth) time of entry `name` (not followed when a link);
  // where the file system keeps no birth time, the older of modification and
  // status-change time. Absent when the entry cannot be examined.
  [[nodiscard]] std::optional<double> creationDate(std::string_view name) const noexcept;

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

  int fd() const noexcept { return fd_.get(); }

  // Where the system failures of operations in this folder arise. A folder
  // opened for writing (open() with `create`, openPrivate, folder() with
  // `create`, makeFolder) is a target, one opened only to read is a source,
  // and a folder of the store (openStore, and every folder opened from one)
  // is the store. Within a source or a target folder, reading a file
  // (openFile, readFile, the source side of cloneFile) is the source's and
  // creating, writing or renaming into it is the target's; in the store
  // every operation is the store's.
  Failure::Origin origin() const noexcept { return origin_; }

 private:
  // The origin of reading in this folder, and of writing into it.
  Failure::Origin readOrigin() const noexcept;
  Failure::Origin writeOrigin() const noexcept;

  // The byte copy behind cloneFile: creates `name` (0600) and copies the
  // source in 1 MiB chunks by absolute offset, throwing tooLarge(offset)
  // before writing a chunk that crosses `maxBytes`. The chunks wholly below
  // the limit go through copy_file_range while the kernel accepts, the rest
  // through one 1 MiB buffer. A source with holes (fewer blocks than its size
  // needs) is copied extent by extent (SEEK_DATA, SEEK_HOLE) and its size set
  // by ftruncate. Leaves nothing of `name` after a failure.
  void copyFile(int source, const std::string& name, std::int64_t maxBytes) const;

  FileDescriptor fd_;
  Failure::Origin origin_;
};

}  // namespace orvane
