// orvane-test-fs: the small FUSE file systems of the reliability tests.
// Single-threaded on purpose: requests are served one at a time, in the order
// they arrive, so the log below is the order the kernel sent them in.
//
//   orvane-test-fs record BACKING LOG MOUNTPOINT
//     Serves two files. "image" is BACKING (its size fixed); every write to
//     it is appended to LOG as it arrives (offset and bytes), and so is every
//     fsync of it. Whatever is written to "mark" is appended to LOG as a mark.
//     A loop device over "image" then shows every block write and every
//     flush of the file system on it, in order, between the workload's marks.
//
//   orvane-test-fs faulty SOURCE MOUNTPOINT [--max-read N] [--eio-once NAME]...
//     Serves the folder SOURCE as it is. Files are opened with direct_io, so
//     that a read reply shorter than asked reaches the reader as it is
//     instead of being taken for the end of the file; with --max-read, no
//     reply holds more than N bytes. Every --eio-once NAME fails the first
//     read of a file whose last path component is NAME with EIO; the reads
//     after it work. (A copy to another file system reads through here; a
//     copy within this one the kernel may serve through the page cache,
//     whose read-ahead retries a failed read.)
//
// LOG records, all integers little-endian as this machine writes them:
//   'W' u64 offset, u32 size, size bytes   a write of the image
//   'F'                                    an fsync of the image
//   'M' u32 size, size bytes               a mark
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- record

struct Recorder {
  int backing = -1;
  int log = -1;
  off_t size = 0;
};
Recorder recorder;

constexpr const char* imagePath = "/image";
constexpr const char* markPath = "/mark";

// The log must hold every record whole: a failed append ends the program,
// which shows up as a failing file system instead of a silently short log.
void append(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(recorder.log, at, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      std::perror("orvane-test-fs: log");
      std::_Exit(1);
    }
    at += done;
    size -= static_cast<std::size_t>(done);
  }
}

int recordGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, imagePath) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = recorder.size;
  } else if (std::strcmp(path, markPath) == 0) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int recordReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, imagePath + 1, nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, markPath + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int recordOpen(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, imagePath) != 0 && std::strcmp(path, markPath) != 0) return -ENOENT;
  // Past the kernel's page cache: each write of the loop device arrives here
  // when the loop device makes it, not when the cache is written back.
  fi->direct_io = 1;
  return 0;
}

int recordRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, imagePath) != 0) return -EACCES;
  const ssize_t done = ::pread(recorder.backing, buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int recordWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, markPath) == 0) {
    const char kind = 'M';
    const auto length = static_cast<std::uint32_t>(size);
    append(&kind, 1);
    append(&length, sizeof length);
    append(buffer, size);
    return static_cast<int>(size);
  }
  if (std::strcmp(path, imagePath) != 0) return -EACCES;
  if (offset < 0 || offset + static_cast<off_t>(size) > recorder.size) return -ENOSPC;
  const ssize_t done = ::pwrite(recorder.backing, buffer, size, offset);
  if (done < 0) return -errno;
  const char kind = 'W';
  const auto at = static_cast<std::uint64_t>(offset);
  const auto length = static_cast<std::uint32_t>(done);
  append(&kind, 1);
  append(&at, sizeof at);
  append(&length, sizeof length);
  append(buffer, static_cast<std::size_t>(done));
  return static_cast<int>(done);
}

int recordFsync(const char* path, int, fuse_file_info*) {
  if (std::strcmp(path, imagePath) != 0) return 0;
  const char kind = 'F';
  append(&kind, 1);
  return 0;
}

int recordTruncate(const char* path, off_t size, fuse_file_info*) {
  if (std::strcmp(path, markPath) == 0) return 0;
  return size == recorder.size ? 0 : -EPERM;
}

int runRecorder(int argc, char** argv, const char* program) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s record BACKING LOG MOUNTPOINT\n", program);
    return 2;
  }
  recorder.backing = ::open(argv[0], O_RDWR | O_CLOEXEC);
  recorder.log = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  if (recorder.backing < 0 || recorder.log < 0 || ::fstat(recorder.backing, &st) != 0) {
    std::perror("orvane-test-fs: record");
    return 1;
  }
  recorder.size = st.st_size;

  fuse_operations operations{};
  operations.getattr = recordGetattr;
  operations.readdir = recordReaddir;
  operations.open = recordOpen;
  operations.read = recordRead;
  operations.write = recordWrite;
  operations.fsync = recordFsync;
  operations.truncate = recordTruncate;
  std::vector<char*> arguments = {const_cast<char*>(program), const_cast<char*>("-f"), const_cast<char*>("-s"),
                                  argv[2]};
  return fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
}

// ---------------------------------------------------------------- faulty

struct Faulty {
  int source = -1;
  std::size_t maxRead = 0;                 // 0: no limit
  std::map<std::string, bool> eioOnce;     // name -> already failed
};
Faulty faulty;

// The path below SOURCE that `path` (always absolute) names.
std::string relative(const char* path) { return path[1] == '\0' ? std::string(".") : std::string(path + 1); }

std::string lastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(slash + 1) : std::string(path);
}

int faultyGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : -errno;
  return ::fstatat(faulty.source, relative(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int faultyReadlink(const char* path, char* buffer, size_t size) {
  const ssize_t done = ::readlinkat(faulty.source, relative(path).c_str(), buffer, size - 1);
  if (done < 0) return -errno;
  buffer[done] = '\0';
  return 0;
}

int faultyMkdir(const char* path, mode_t mode) {
  return ::mkdirat(faulty.source, relative(path).c_str(), mode) == 0 ? 0 : -errno;
}

int faultyMknod(const char* path, mode_t mode, dev_t device) {
  return ::mknodat(faulty.source, relative(path).c_str(), mode, device) == 0 ? 0 : -errno;
}

int faultyUnlink(const char* path) { return ::unlinkat(faulty.source, relative(path).c_str(), 0) == 0 ? 0 : -errno; }

int faultyRmdir(const char* path) {
  return ::unlinkat(faulty.source, relative(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int faultySymlink(const char* target, const char* path) {
  return ::symlinkat(target, faulty.source, relative(path).c_str()) == 0 ? 0 : -errno;
}

int faultyRename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(faulty.source, relative(from).c_str(), faulty.source, relative(to).c_str(), flags) == 0 ? 0
                                                                                                            : -errno;
}

int faultyLink(const char* from, const char* to) {
  return ::linkat(faulty.source, relative(from).c_str(), faulty.source, relative(to).c_str(), 0) == 0 ? 0 : -errno;
}

int faultyChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : -errno;
  return ::fchmodat(faulty.source, relative(path).c_str(), mode, 0) == 0 ? 0 : -errno;
}

int faultyChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : -errno;
  return ::fchownat(faulty.source, relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int faultyTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
  const int fd = ::openat(faulty.source, relative(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  const int result = ::ftruncate(fd, size) == 0 ? 0 : -errno;
  ::close(fd);
  return result;
}

int faultyUtimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  if (fi) return ::futimens(static_cast<int>(fi->fh), times) == 0 ? 0 : -errno;
  return ::utimensat(faulty.source, relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int openedWithDirectIo(int fd, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int faultyOpen(const char* path, fuse_file_info* fi) {
  return openedWithDirectIo(::openat(faulty.source, relative(path).c_str(), fi->flags | O_CLOEXEC), fi);
}

int faultyCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  return openedWithDirectIo(::openat(faulty.source, relative(path).c_str(), fi->flags | O_CLOEXEC, mode), fi);
}

// True once for each --eio-once name: the first read of such a file fails.
bool failsNow(const char* path) {
  const auto it = faulty.eioOnce.find(lastComponent(path));
  if (it == faulty.eioOnce.end() || it->second) return false;
  it->second = true;
  return true;
}

int faultyRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (failsNow(path)) return -EIO;
  if (faulty.maxRead != 0 && size > faulty.maxRead) size = faulty.maxRead;
  const ssize_t done = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int faultyWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t done = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int faultyStatfs(const char*, struct statvfs* st) { return ::fstatvfs(faulty.source, st) == 0 ? 0 : -errno; }

int faultyRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int faultyFsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int faultyOpendir(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(faulty.source, relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int faultyReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  const int fd = ::dup(static_cast<int>(fi->fh));
  if (fd < 0) return -errno;
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return -ENOMEM;
  }
  ::rewinddir(folder);
  while (const dirent* entry = ::readdir(folder)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  ::closedir(folder);
  return 0;
}

int faultyReleasedir(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int faultyFsyncdir(const char*, int, fuse_file_info* fi) {
  return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : -errno;
}

int faultyAccess(const char* path, int mask) {
  return ::faccessat(faulty.source, relative(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

void* faultyInit(fuse_conn_info*, fuse_config* config) {
  // Every attribute and name asked anew: the source folder is the truth.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  return nullptr;
}

int runFaulty(int argc, char** argv, const char* program) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s faulty SOURCE MOUNTPOINT [--max-read N] [--eio-once NAME]...\n", program);
    return 2;
  }
  faulty.source = ::open(argv[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (faulty.source < 0) {
    std::perror("orvane-test-fs: faulty");
    return 1;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--max-read") == 0) {
      faulty.maxRead = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--eio-once") == 0) {
      faulty.eioOnce[argv[i + 1]] = false;
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
      return 2;
    }
  }
  fuse_operations operations{};
  operations.init = faultyInit;
  operations.getattr = faultyGetattr;
  operations.readlink = faultyReadlink;
  operations.mknod = faultyMknod;
  operations.mkdir = faultyMkdir;
  operations.unlink = faultyUnlink;
  operations.rmdir = faultyRmdir;
  operations.symlink = faultySymlink;
  operations.rename = faultyRename;
  operations.link = faultyLink;
  operations.chmod = faultyChmod;
  operations.chown = faultyChown;
  operations.truncate = faultyTruncate;
  operations.utimens = faultyUtimens;
  operations.open = faultyOpen;
  operations.create = faultyCreate;
  operations.read = faultyRead;
  operations.write = faultyWrite;
  operations.statfs = faultyStatfs;
  operations.release = faultyRelease;
  operations.fsync = faultyFsync;
  operations.opendir = faultyOpendir;
  operations.readdir = faultyReaddir;
  operations.releasedir = faultyReleasedir;
  operations.fsyncdir = faultyFsyncdir;
  operations.access = faultyAccess;
  // default_permissions: the kernel checks modes against the caller, as on a
  // local file system, so unprivileged callers meet the same refusals.
  std::vector<char*> arguments = {const_cast<char*>(program), const_cast<char*>("-f"), const_cast<char*>("-s"),
                                  const_cast<char*>("-o"), const_cast<char*>("default_permissions,allow_other"),
                                  argv[1]};
  return fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "record") == 0) return runRecorder(argc - 2, argv + 2, argv[0]);
  if (argc >= 2 && std::strcmp(argv[1], "faulty") == 0) return runFaulty(argc - 2, argv + 2, argv[0]);
  std::fprintf(stderr, "usage: %s record BACKING LOG MOUNTPOINT | faulty SOURCE MOUNTPOINT [OPTIONS]\n", argv[0]);
  return 2;
}
