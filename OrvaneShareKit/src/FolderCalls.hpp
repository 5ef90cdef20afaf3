// The file calls shared by the safe folder's operations, its tree removal
// and its byte copy. Internal to the kit.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvane::folderCalls {

inline constexpr int kFolderOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
inline constexpr int kFileReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int kFileCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kFolderMode = 0700;

using Origin = SafeFolder::Failure::Origin;

[[noreturn]] void throwErrno(Origin origin = Origin::source);

// Writes every byte to the target or throws system(errno). A write that
// makes no progress without an error number is reported as EIO rather than
// as "error 0".
void writeAll(int fd, const char* data, std::size_t size, Origin origin);

// Takes the file open on `fd` as far toward stable storage as `flush` says.
// A failure has `origin` (the target's, or the store's) and is never retried
// (see SafeFolder).
void settle(int fd, SafeFolder::Flush flush, Origin origin);

// Sets `names` to the names in the directory open on `fd`. The listing
// opens the directory afresh ("."), so it has a read position of its own and
// listings never disturb each other. Returns 0 when the list is whole, else
// the errno of the call that failed: the open (nothing listed), or a read of
// the directory or running out of memory (`names` holds what was read).
int listNames(int fd, std::vector<std::string>& names) noexcept;

// True when the failed unlink of a name says it is a directory.
inline bool isDirectoryRefusal(int error) noexcept { return error == EISDIR || error == EPERM; }

// The machine's resources ran out, whatever the path.
inline bool outOfResources(int error) noexcept { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Which file an entry or a descriptor is: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open on `fd`; nothing when fstat fails (errno
// says why).
std::optional<FileIdentity> identityOf(int fd) noexcept;

// True when `a` and `b` are open on the same file; false also when either
// cannot be examined.
bool isSameFile(int a, int b) noexcept;

// Removes the folder `name` of the directory `parent` with everything below
// it, at any depth, holding a bounded number of descriptors; what cannot be
// removed stays.
void removeTree(int parent, std::string name) noexcept;

}  // namespace orvane::folderCalls
