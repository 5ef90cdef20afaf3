// The safe folder against real files, links, link loops, FIFOs and racing
// processes in a fresh temporary folder; failures the file system will not
// produce on demand are injected through the system-call seam.
#include <OrvaneShareKit/SafeFolder.hpp>

#include "Platform/Syscalls.hpp"
#include "support/Disarm.hpp"
#include "support/NotRun.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {

void PrintTo(const SafeFolder::Failure& failure, std::ostream* out) { *out << failure.what(); }

namespace {

namespace fs = std::filesystem;
using Failure = SafeFolder::Failure;

constexpr std::int64_t MiB = 1 << 20;

using test::Disarm;

// The Failure `body` threw, or absent when it returned.
std::optional<Failure> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// A descriptor for test set-up, opened around the seam.
FileDescriptor openForReading(const fs::path& path) { return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Whether FICLONE works in `folder`; the copy-only tests need it not to.
bool fileSystemClones(const test::TempDir& dir) {
  dir.write("probe-source", "x");
  FileDescriptor source = openForReading(dir / "probe-source");
  FileDescriptor target(::open((dir / "probe-target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const bool clones = ::ioctl(target.get(), FICLONE, source.get()) == 0;
  fs::remove(dir / "probe-source");
  fs::remove(dir / "probe-target");
  return clones;
}

// A fresh folder on the RAM file system at /dev/shm, when that is another
// file system than the test folder's: neither a clone nor copy_file_range
// crosses into it, so a copy from there takes the buffer.
class RamFolder {
 public:
  explicit RamFolder(const test::TempDir& dir) {
    struct statfs ram {};
    struct stat ramStatus {};
    struct stat testStatus {};
    if (::statfs("/dev/shm", &ram) != 0 || ram.f_type != TMPFS_MAGIC || ::stat("/dev/shm", &ramStatus) != 0 ||
        ::stat(dir.path().c_str(), &testStatus) != 0 || ramStatus.st_dev == testStatus.st_dev) {
      why_ = "needs /dev/shm as a RAM file system apart from the test folder's";
      return;
    }
    std::string pattern = "/dev/shm/orvane-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      why_ = "cannot make a folder in /dev/shm";
      return;
    }
    path_ = pattern;
  }
  ~RamFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  RamFolder(const RamFolder&) = delete;
  RamFolder& operator=(const RamFolder&) = delete;

  bool made() const noexcept { return !path_.empty(); }
  const std::string& why() const noexcept { return why_; }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  std::string why_;
};

// A file of `size` bytes in the pattern of TempDir::writeSized.
void writeSizedAt(const fs::path& file, std::int64_t size) {
  std::string contents(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

class SafeFolderTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<SafeFolder> root = SafeFolder::open(dir.url(), false);
  Disarm disarm;
};

TEST(SafeFolderFailureTest, TextsAndEquality) {
  EXPECT_STREQ(Failure::system(ENOENT).what(), "system error 2 (No such file or directory)");
  EXPECT_STREQ(Failure::system(99999).what(), "system error 99999");
  EXPECT_STREQ(Failure::tooLarge(1025).what(), "too large: 1025 bytes");
  EXPECT_STREQ(Failure::notRegularFile().what(), "not a regular file");
  EXPECT_EQ(Failure::system(EEXIST), Failure::system(EEXIST));
  EXPECT_NE(Failure::system(EEXIST), Failure::system(ENOENT));
  EXPECT_NE(Failure::system(2), Failure::tooLarge(2));
  EXPECT_EQ(Failure::system(ELOOP).error(), ELOOP);
  EXPECT_EQ(Failure::tooLarge(7).bytes(), 7);
  EXPECT_EQ(Failure::tooLarge(7).error(), 0);
}

// Every operation that takes a name refuses a bad one before touching
// anything: EINVAL, not what the file system would have said.
TEST_F(SafeFolderTest, CheckNameTable) {
  std::string twoByte;
  for (int i = 0; i < 127; ++i) twoByte += "\xc3\xa9";
  std::string threeByte;
  for (int i = 0; i < 85; ++i) threeByte += "\xe2\x82\xac";
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {twoByte + "a", true},      // 255 bytes, 128 characters
      {twoByte + "\xc3\xa9", false},  // 256 bytes
      {threeByte, true},          // 255 bytes, 85 characters
      {threeByte + "a", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"...", true},
      {".hidden", true},
      {"\xff\xfe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    if (c.valid) {
      EXPECT_NO_THROW(SafeFolder::checkName(c.name));
      ASSERT_NO_THROW(root->writeFile(c.name, "x"));
      EXPECT_TRUE(fs::exists(dir / c.name));
      root->remove(c.name);
    } else {
      const Failure invalid = Failure::system(EINVAL);
      EXPECT_EQ(failureOf([&] { SafeFolder::checkName(c.name); }), invalid);
      EXPECT_EQ(failureOf([&] { root->writeFile(c.name, "x"); }), invalid);
      EXPECT_EQ(failureOf([&] { root->makeFolder(c.name); }), invalid);
      EXPECT_EQ(failureOf([&] { root->folder(c.name, true); }), invalid);
      EXPECT_EQ(failureOf([&] { root->openFile(c.name, 10); }), invalid);
      EXPECT_EQ(failureOf([&] { root->rename("x", *root, c.name); }), invalid);
    }
    EXPECT_EQ(dir.tree(), std::vector<std::string>{});
  }
}

TEST_F(SafeFolderTest, OpenRefusesWhatIsNoFolderAndFollowsOnlyEarlierLinks) {
  dir.write("file", "x");
  dir.mkdir("target/sub");
  fs::create_directory_symlink("target", dir / "link");
  struct Case {
    std::string relative;
    bool create;
    std::optional<Failure> expected;
  };
  const std::vector<Case> cases = {
      {"missing", false, Failure::system(ENOENT)},
      {"file", false, Failure::system(ENOTDIR)},
      {"link", false, Failure::system(ENOTDIR)},
      {"link", true, Failure::system(ENOTDIR)},
      {"link/sub", false, std::nullopt},
      {"target", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative + (c.create ? " (create)" : ""));
    EXPECT_EQ(failureOf([&] { SafeFolder::open(dir.url(c.relative), c.create); }), c.expected);
  }
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"file:1", "link -> target", "target/", "target/sub/"}));
}

TEST_F(SafeFolderTest, OpenWithCreateMakesParentsAndPassesFileManagerErrorsOn) {
  auto made = SafeFolder::open(dir.url("a/b/c"), true);
  made->writeFile("inside", "x");
  EXPECT_EQ(dir.tree("a"), (std::vector<std::string>{"b/", "b/c/", "b/c/inside:1"}));

  dir.write("file", "x");
  EXPECT_THROW(SafeFolder::open(dir.url("file/sub"), true), std::filesystem::filesystem_error);
}

TEST_F(SafeFolderTest, FolderRefusesFilesAndLinksWithOrWithoutCreate) {
  dir.write("file", "x");
  dir.mkdir("target");
  fs::create_directory_symlink("target", dir / "link");
  const std::vector<std::string> before = dir.tree();
  // Linux refuses a link under O_DIRECTORY | O_NOFOLLOW with ENOTDIR.
  for (const char* name : {"file", "link"}) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(std::string(name) + (create ? " (create)" : ""));
      EXPECT_EQ(failureOf([&] { root->folder(name, create); }), Failure::system(ENOTDIR));
      EXPECT_EQ(dir.tree(), before);
    }
  }
  EXPECT_EQ(failureOf([&] { root->folder("missing", false); }), Failure::system(ENOENT));
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, FolderCreatesAMissingOneAndOpensAnExistingOne) {
  auto created = root->folder("new", true);
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  created->writeFile("inside", "x");
  auto reopened = root->folder("new", false);
  EXPECT_EQ(reopened->entries(), std::vector<std::string>{"inside"});
}

// The first open misses the folder, then someone else makes it: our mkdirat
// gets a real EEXIST and the second open takes the folder.
TEST_F(SafeFolderTest, FolderCreateAcceptsAFolderMadeMeanwhile) {
  dir.mkdir("raced");
  sys::fault::arm(1, ENOENT, false, sys::Call::openat);
  auto raced = root->folder("raced", true);
  EXPECT_EQ(sys::fault::failures(), 1u);
  EXPECT_EQ(sys::fault::calls(), 2u);
  raced->writeFile("inside", "x");
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"raced/", "raced/inside:1"}));
}

TEST_F(SafeFolderTest, FolderCreateReportsTheLastFailingCall) {
  {
    SCOPED_TRACE("mkdirat fails");
    sys::fault::arm(1, EACCES, false, sys::Call::mkdirat);
    EXPECT_EQ(failureOf([&] { root->folder("a", true); }), Failure::system(EACCES));
  }
  {
    SCOPED_TRACE("EEXIST from mkdirat, but nothing there to open");
    sys::fault::arm(1, EEXIST, false, sys::Call::mkdirat);
    EXPECT_EQ(failureOf([&] { root->folder("b", true); }), Failure::system(ENOENT));
  }
  EXPECT_EQ(dir.tree(), std::vector<std::string>{});
}

// Another process makes the folder at the same moment: whichever wins, the
// call succeeds.
TEST_F(SafeFolderTest, FolderCreateRacingAnotherProcess) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race-" + std::to_string(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(go[1]);
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      ::_exit(::mkdirat(root->fd(), name.c_str(), 0700) == 0 || errno == EEXIST ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    EXPECT_EQ(failureOf([&] { root->folder(name, true); }), std::nullopt) << name;
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
  EXPECT_EQ(root->entries().size(), static_cast<std::size_t>(kRounds));
}

TEST_F(SafeFolderTest, MakeFolderNeedsAFreshName) {
  auto made = root->makeFolder("new");
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  made->writeFile("inside", "x");
  dir.write("file", "x");
  EXPECT_EQ(failureOf([&] { root->makeFolder("new"); }), Failure::system(EEXIST));
  EXPECT_EQ(failureOf([&] { root->makeFolder("file"); }), Failure::system(EEXIST));
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"file:1", "new/", "new/inside:1"}));
}

TEST_F(SafeFolderTest, MakeFolderLeavesTheEmptyFolderWhenOpeningItFails) {
  sys::fault::arm(1, EMFILE, false, sys::Call::openat);
  EXPECT_EQ(failureOf([&] { root->makeFolder("made"); }), Failure::system(EMFILE));
  EXPECT_EQ(dir.tree(), std::vector<std::string>{"made/"});
}

TEST_F(SafeFolderTest, OpenFileTable) {
  dir.write("file", "content");
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.mkdir("folder");
  dir.writeSized("exact", 1024);
  dir.writeSized("over", 1025);
  dir.write("empty", "");
  struct Case {
    std::string name;
    std::int64_t maxBytes;
    std::optional<Failure> expected;
    std::int64_t size = 0;
  };
  const std::vector<Case> cases = {
      {"link", 100, Failure::system(ELOOP)},
      {"loop-a", 100, Failure::system(ELOOP)},
      {"fifo", 100, Failure::notRegularFile()},  // would block without O_NONBLOCK
      {"folder", 100, Failure::notRegularFile()},
      {"missing", 100, Failure::system(ENOENT)},
      {"over", 1024, Failure::tooLarge(1025)},
      {"exact", 1024, std::nullopt, 1024},
      {"empty", 0, std::nullopt, 0},
      {"file", 7, std::nullopt, 7},
  };
  const std::vector<std::string> before = dir.tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = test::openDescriptorCount();
    std::optional<SafeFolder::OpenedFile> opened;
    EXPECT_EQ(failureOf([&] { opened = root->openFile(c.name, c.maxBytes); }), c.expected);
    if (c.expected) {
      EXPECT_EQ(test::openDescriptorCount(), descriptors);
      continue;
    }
    ASSERT_TRUE(opened && opened->fd.valid());
    EXPECT_EQ(opened->size, c.size);
    EXPECT_TRUE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(SafeFolder::readAll(opened->fd.get(), c.size).size(), static_cast<std::size_t>(c.size));
    opened.reset();
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, OpenFileClosesTheDescriptorWhenMeasuringFails) {
  dir.write("file", "x");
  const int descriptors = test::openDescriptorCount();
  sys::fault::arm(1, EIO, false, sys::Call::fstat);
  EXPECT_EQ(failureOf([&] { root->openFile("file", 10); }), Failure::system(EIO));
  EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

TEST_F(SafeFolderTest, WriteFileCreatesPrivateFilesWithAllTheContents) {
  std::string big(3 * MiB + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  root->writeFile("big", big);
  root->writeFile("empty", "");
  EXPECT_EQ(test::readFile(dir / "big"), big);
  EXPECT_EQ(modeOf(dir / "big"), 0600u);
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"big:" + std::to_string(big.size()), "empty:0"}));
}

TEST_F(SafeFolderTest, WriteFileNeverReplacesOrFollows) {
  dir.write("file", "old");
  dir.mkdir("folder");
  fs::create_symlink("link-target", dir / "dangling");
  const std::vector<std::string> before = dir.tree();
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf([&] { root->writeFile(name, "new"); }), Failure::system(EEXIST));
  }
  EXPECT_EQ(test::readFile(dir / "file"), "old");
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, WriteFileLeavesThePartialFileAfterAWriteFailure) {
  const int descriptors = test::openDescriptorCount();
  sys::fault::arm(1, ENOSPC, false, sys::Call::write);
  EXPECT_EQ(failureOf([&] { root->writeFile("partial", "contents"); }), Failure::system(ENOSPC));
  EXPECT_EQ(dir.tree(), std::vector<std::string>{"partial:0"});
  EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

TEST_F(SafeFolderTest, CloneFileCopiesTheWholeFileAndLeavesTheSourceAlone) {
  dir.writeSized("source", 3 * MiB + 17);
  FileDescriptor source = openForReading(dir / "source");
  ASSERT_EQ(::lseek(source.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(root->cloneFile(source.get(), "copy", 4 * MiB), 3 * MiB + 17);
  EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(dir / "source"));
  EXPECT_EQ(modeOf(dir / "copy"), 0600u);
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 5);
}

TEST_F(SafeFolderTest, CloneFileNeverReplaces) {
  dir.write("source", "new");
  dir.write("copy", "old");
  fs::create_symlink("elsewhere", dir / "link");
  const std::vector<std::string> before = dir.tree();
  FileDescriptor source = openForReading(dir / "source");
  for (const char* name : {"copy", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), name, 100); }), Failure::system(EEXIST));
  }
  EXPECT_EQ(test::readFile(dir / "copy"), "old");
  EXPECT_EQ(dir.tree(), before);
}

// The byte copy checks the limit per 1 MiB chunk before writing it, so the
// payload is the offset reached by the chunk that crossed the limit. The
// checks fall at the same whole-MiB offsets whichever tier carries the
// chunks below them: the kernel (the clone refused on the test folder's file
// system), the kernel copying less than asked, or the buffer (a source on
// another file system).
TEST_F(SafeFolderTest, ByteCopyLimitTable) {
  struct Case {
    std::int64_t size;
    std::int64_t maxBytes;
    std::optional<Failure> expected;
  };
  const std::vector<Case> cases = {
      {3 * MiB, 2 * MiB + 1, Failure::tooLarge(3 * MiB)},
      {3 * MiB, 2 * MiB + MiB / 4, Failure::tooLarge(3 * MiB)},
      {MiB + 1, MiB, Failure::tooLarge(MiB + 1)},
      {2 * MiB + 5, MiB / 2, Failure::tooLarge(MiB)},
      {10, 9, Failure::tooLarge(10)},
      {MiB, MiB, std::nullopt},
      {2 * MiB + 5, 2 * MiB + 5, std::nullopt},
      {3 * MiB + 17, 8 * MiB, std::nullopt},
      {0, 0, std::nullopt},
  };
  enum class Tier { kernel, shortKernel, buffer };
  RamFolder ram(dir);
  test::NotRun notRun;
  for (Tier tier : {Tier::kernel, Tier::shortKernel, Tier::buffer}) {
    const char* tierName = tier == Tier::kernel ? "kernel" : tier == Tier::shortKernel ? "short kernel copies" : "buffer";
    SCOPED_TRACE(tierName);
    if (tier == Tier::buffer && !ram.made()) {
      notRun.add("the buffer tier", ram.why());
      continue;
    }
    const fs::path sourcePath = tier == Tier::buffer ? ram.path() / "source" : dir / "source";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.maxBytes));
      writeSizedAt(sourcePath, c.size);
      const std::vector<std::string> before = dir.tree();
      FileDescriptor source = openForReading(sourcePath);
      const int descriptors = test::openDescriptorCount();
      sys::fault::arm(1, EOPNOTSUPP, false, sys::Call::clone);
      if (tier == Tier::shortKernel) sys::fault::shortenCopies(300 * 1024);
      std::int64_t copied = -1;
      EXPECT_EQ(failureOf([&] { copied = root->cloneFile(source.get(), "copy", c.maxBytes); }), c.expected);
      EXPECT_EQ(sys::fault::failures(), 1u);
      sys::fault::disarm();
      EXPECT_EQ(test::openDescriptorCount(), descriptors);
      if (c.expected) {
        EXPECT_EQ(dir.tree(), before);
      } else {
        EXPECT_EQ(copied, c.size);
        EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(sourcePath));
        EXPECT_EQ(modeOf(dir / "copy"), 0600u);
        root->remove("copy");
      }
    }
  }
  notRun.report();
}

TEST_F(SafeFolderTest, CloneFileFallsBackToTheByteCopyOnlyWhereCloningCannotWork) {
  dir.write("source", "contents");
  FileDescriptor source = openForReading(dir / "source");
  for (int error : {EOPNOTSUPP, EXDEV, EINVAL, ENOSYS, ENOTTY}) {
    SCOPED_TRACE(Failure::system(error).what());
    sys::fault::arm(1, error, false, sys::Call::clone);
    EXPECT_EQ(root->cloneFile(source.get(), "copy", 100), 8);
    EXPECT_EQ(test::readFile(dir / "copy"), "contents");
    root->remove("copy");
  }
  for (int error : {EIO, ENOSPC, EPERM, EBADF}) {
    SCOPED_TRACE(Failure::system(error).what());
    sys::fault::arm(1, error, false, sys::Call::clone);
    EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 100); }), Failure::system(error));
    EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:8"});
  }
}

TEST_F(SafeFolderTest, CloneFileLeavesNothingWhenTheCheckOfTheNewFileFails) {
  dir.write("source", "contents");
  FileDescriptor source = openForReading(dir / "source");
  sys::fault::arm(1, EIO, false, sys::Call::fstat);
  EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 100); }), Failure::system(EIO));
  EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:8"});
}

// A failing copy_file_range, pread or write ends the copy with its errno;
// the kernel's refusals (another file system, no such call, not supported
// here, invalid for these files) hand the rest to the buffer, mid-chunk too,
// with the same result.
TEST_F(SafeFolderTest, ByteCopyLeavesNothingAfterAFailedCall) {
  if (fileSystemClones(dir)) GTEST_SKIP() << "the test folder's file system clones; these failures need the byte copy";
  dir.writeSized("source", 3 * MiB);
  RamFolder ram(dir);
  if (ram.made()) writeSizedAt(ram.path() / "source", 3 * MiB);
  test::NotRun notRun;
  struct Case {
    sys::Call call;
    std::uint64_t nth;
    int error;
    bool fromOtherFileSystem;
  };
  // The kernel's calls come 1 MiB at a time here, so the third fails mid-copy.
  for (const Case& c : {Case{sys::Call::copyFileRange, 1, EIO, false}, Case{sys::Call::copyFileRange, 3, ENOSPC, false},
                        Case{sys::Call::copyFileRange, 2, EBADF, false}, Case{sys::Call::pread, 1, EIO, true},
                        Case{sys::Call::pread, 3, EIO, true}, Case{sys::Call::write, 1, ENOSPC, true},
                        Case{sys::Call::write, 2, EFBIG, true}}) {
    const char* call = c.call == sys::Call::pread ? "pread " : c.call == sys::Call::write ? "write " : "copy_file_range ";
    SCOPED_TRACE(call + std::to_string(c.nth));
    if (c.fromOtherFileSystem && !ram.made()) {
      notRun.add(std::string(call) + "failures", ram.why());
      continue;
    }
    FileDescriptor source = openForReading(c.fromOtherFileSystem ? ram.path() / "source" : dir / "source");
    const int descriptors = test::openDescriptorCount();
    sys::fault::arm(c.nth, c.error, false, c.call);
    sys::fault::shortenCopies(MiB);
    EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 4 * MiB); }), Failure::system(c.error));
    EXPECT_EQ(sys::fault::failures(), 1u);
    EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:" + std::to_string(3 * MiB)});
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  for (int error : {EXDEV, EINVAL, EOPNOTSUPP, ENOSYS}) {
    for (std::size_t shortCopies : {std::size_t{0}, std::size_t{300 * 1024}}) {
      SCOPED_TRACE(std::string(Failure::system(error).what()) + (shortCopies ? ", short copies" : ""));
      FileDescriptor source = openForReading(dir / "source");
      sys::fault::arm(2, error, false, sys::Call::copyFileRange);
      sys::fault::shortenCopies(shortCopies);
      EXPECT_EQ(root->cloneFile(source.get(), "copy", 4 * MiB), 3 * MiB);
      EXPECT_EQ(sys::fault::failures(), 1u);
      EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(dir / "source"));
      root->remove("copy");
      sys::fault::arm(2, error, false, sys::Call::copyFileRange);
      sys::fault::shortenCopies(shortCopies);
      EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 2 * MiB + MiB / 4); }),
                Failure::tooLarge(3 * MiB));
      EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:" + std::to_string(3 * MiB)});
    }
  }
  notRun.report();
}

// A small XFS with reflink, loop-mounted for one test; needs root and a
// working loop device.
class ReflinkFileSystem {
 public:
  explicit ReflinkFileSystem(const test::TempDir& dir) : image_(dir / "xfs.img"), mountPoint_(dir / "mnt") {
    if (::geteuid() != 0) {
      why_ = "mounting a loop device needs root";
      return;
    }
    fs::create_directory(mountPoint_);
    // 300 MiB is the smallest XFS mkfs.xfs makes; the image is sparse.
    const std::string command = "truncate -s 320M '" + image_.string() + "' && mkfs.xfs -q -m reflink=1 '" +
                                image_.string() + "' && mount -o loop '" + image_.string() + "' '" +
                                mountPoint_.string() + "'";
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "cannot make and loop-mount an XFS image with reflink (mkfs.xfs from xfsprogs, loop devices)";
      return;
    }
    mounted_ = true;
  }
  ~ReflinkFileSystem() {
    if (mounted_) ::umount2(mountPoint_.c_str(), 0);
  }
  ReflinkFileSystem(const ReflinkFileSystem&) = delete;
  ReflinkFileSystem& operator=(const ReflinkFileSystem&) = delete;

  bool mounted() const noexcept { return mounted_; }
  const std::string& why() const noexcept { return why_; }
  const fs::path& path() const noexcept { return mountPoint_; }

 private:
  fs::path image_;
  fs::path mountPoint_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(SafeFolderTest, CloneFileClonesWhereTheFileSystemCan) {
  ReflinkFileSystem xfs(dir);
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why();
  {
    auto folder = SafeFolder::open(Url::fileUrl(xfs.path().string(), true), false);
    const fs::path sourcePath = xfs.path() / "source";
    dir.writeSized("mnt/source", 3 * MiB);
    FileDescriptor source = openForReading(sourcePath);

    sys::fault::count(sys::Call::pread);
    EXPECT_EQ(folder->cloneFile(source.get(), "copy", 3 * MiB), 3 * MiB);
    EXPECT_EQ(sys::fault::calls(), 0u) << "the bytes were copied, not cloned";
    EXPECT_EQ(test::readFile(xfs.path() / "copy"), test::readFile(sourcePath));
    EXPECT_EQ(modeOf(xfs.path() / "copy"), 0600u);

    // A clone is made in full, then measured and removed.
    sys::fault::count(sys::Call::pread);
    EXPECT_EQ(failureOf([&] { folder->cloneFile(source.get(), "big", MiB); }), Failure::tooLarge(3 * MiB));
    EXPECT_EQ(sys::fault::calls(), 0u);
    sys::fault::disarm();
    EXPECT_EQ(sorted(folder->entries()), (std::vector<std::string>{"copy", "source"}));
  }
}

// Which tier carries a copy: a clone where the file system shares storage
// (XFS with reflink), the kernel's copy_file_range within one file system
// that cannot clone (ext4, tmpfs), the buffer across file systems. Each
// case states its file system and skips, saying why, where it is missing.
TEST_F(SafeFolderTest, CopyTierFollowsTheFileSystem) {
  enum class Tier { clone, kernel, buffer };
  const auto tierName = [](Tier tier) {
    return tier == Tier::clone ? "clone" : tier == Tier::kernel ? "copy_file_range" : "buffer";
  };
  const auto fileSystemOf = [](const fs::path& path) {
    struct statfs status {};
    return ::statfs(path.c_str(), &status) == 0 ? status.f_type : 0;
  };
  ReflinkFileSystem xfs(dir);
  RamFolder ram(dir);
  test::NotRun notRun;
  struct Case {
    std::string name;
    std::optional<fs::path> source;  // folder of the source; absent: missing here
    fs::path target;
    Tier expected;
    std::string why;
  };
  const bool ext4 = fileSystemOf(dir.path()) == EXT4_SUPER_MAGIC;
  const std::vector<Case> cases = {
      {"ext4", ext4 ? std::optional(dir.path()) : std::nullopt, dir.path(), Tier::kernel,
       "the test folder is not on ext4"},
      {"tmpfs", ram.made() ? std::optional(ram.path()) : std::nullopt, ram.path(), Tier::kernel, ram.why()},
      {"xfs with reflink", xfs.mounted() ? std::optional(xfs.path()) : std::nullopt, xfs.path(), Tier::clone,
       xfs.why()},
      {"tmpfs to the test folder", ram.made() ? std::optional(ram.path()) : std::nullopt, dir.path(), Tier::buffer,
       ram.why()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.source) {
      notRun.add(c.name, c.why);
      continue;
    }
    const fs::path sourcePath = *c.source / "tier-source";
    writeSizedAt(sourcePath, 3 * MiB + 17);
    FileDescriptor source = openForReading(sourcePath);
    auto folder = SafeFolder::open(Url::fileUrl(c.target.string(), true), false);
    std::uint64_t kernelCalls = 0;
    std::uint64_t readCalls = 0;
    for (sys::Call call : {sys::Call::copyFileRange, sys::Call::pread}) {
      sys::fault::count(call);
      EXPECT_EQ(folder->cloneFile(source.get(), "tier-copy", 8 * MiB), 3 * MiB + 17);
      (call == sys::Call::pread ? readCalls : kernelCalls) = sys::fault::calls();
      sys::fault::disarm();
      EXPECT_EQ(test::readFile(c.target / "tier-copy"), test::readFile(sourcePath));
      folder->remove("tier-copy");
    }
    const Tier ran = readCalls > 0 ? Tier::buffer : kernelCalls > 0 ? Tier::kernel : Tier::clone;
    EXPECT_STREQ(tierName(ran), tierName(c.expected))
        << kernelCalls << " copy_file_range and " << readCalls << " pread calls";
    fs::remove(sourcePath);
  }
  notRun.report();
}

TEST_F(SafeFolderTest, RemoveTakesFilesAndWholeTreesButNeverFollowsLinks) {
  dir.write("outside/keep", "keep");
  dir.write("tree/a/b/c/file", "x");
  dir.write("tree/.hidden", "x");
  dir.mkdir("tree/a/empty");
  ASSERT_EQ(::mkfifo((dir / "tree/a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink("../../outside", dir / "tree/a/link");
  fs::create_directory_symlink("outside", dir / "link-to-folder");
  dir.write("file", "x");

  root->remove("missing");
  root->remove("tree");
  root->remove("link-to-folder");
  root->remove("file");
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"outside/", "outside/keep:4"}));
}

TEST_F(SafeFolderTest, RemoveIgnoresInvalidNames) {
  dir.write("sub/file", "x");
  auto sub = root->folder("sub", false);
  for (const char* name : {"", ".", "..", "sub/file", "/"}) sub->remove(name);
  root->remove("sub/file");
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"sub/", "sub/file:1"}));
}

// Names are bytes: what the listing gives can be removed, UTF-8 or not.
TEST_F(SafeFolderTest, EntriesWithInvalidUtf8NamesAreListedExactlyAndRemovable) {
  const std::vector<std::string> names = {"\xff\xfe", "caf\xc3", "\xc3(", "\xed\xa0\x80"};
  dir.write(names[0], "x");
  dir.write(names[1], "x");
  dir.write(names[2] + "/inside", "x");
  dir.mkdir(names[3]);
  EXPECT_EQ(sorted(root->entries()), sorted(names));
  for (const std::string& name : root->entries()) root->remove(name);
  EXPECT_EQ(dir.tree(), std::vector<std::string>{});
}

// Makes a chain of `depth` folders named "d" below `top`, holding at most two
// descriptors at a time.
void makeChain(int top, int depth) {
  int current = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  for (int level = 0; level < depth && current >= 0; ++level) {
    ASSERT_EQ(::mkdirat(current, "d", 0700), 0) << "level " << level;
    int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  ASSERT_GE(current, 0);
  ::close(current);
}

// Removes a chain of folders named "d" below `top`/`name` of any depth without
// path lengths or recursion: each round lifts the child into `top` and
// removes the emptied parent.
void removeChain(int top, const std::string& name) {
  for (;;) {
    int folder = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    const bool lifted = ::renameat(folder, "d", top, "lifted") == 0;
    ::close(folder);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    if (!lifted || ::renameat(top, "lifted", top, name.c_str()) != 0) return;
  }
}

void* removeDeep(void* folder) {
  static_cast<SafeFolder*>(folder)->remove("deep");
  return nullptr;
}

// Builds a chain of `depth` folders at "deep" and removes it in a child
// process on a 64 KiB thread stack, where a removal that recursed per level
// would overflow long before the bottom. The child first raises its
// descriptor limit as far as it may. Returns the child's status; exit code 0
// means the limit covered the depth.
int removeChainOnASmallStack(SafeFolder& root, int depth) {
  root.makeFolder("deep");
  {
    FileDescriptor deep(::openat(root.fd(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    makeChain(deep.get(), depth - 1);
  }
  pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(depth) + 64;
    limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
    if (limit.rlim_max < wanted) {
      rlimit raised{wanted, wanted};  // needs CAP_SYS_RESOURCE
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, removeDeep, &root) != 0) ::_exit(2);
    pthread_join(thread, nullptr);
    ::_exit(limit.rlim_cur >= wanted ? 0 : 3);
  }
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

TEST_F(SafeFolderTest, RemoveOfADeepTreeUsesNoStackPerLevel) {
  const int status = removeChainOnASmallStack(*root, 5000);
  const bool removed = root->entries().empty();
  removeChain(root->fd(), "deep");
  ASSERT_TRUE(WIFEXITED(status)) << "the removal crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(removed);
}

// One descriptor is held per level, so where the process may not hold
// 100,000 descriptors the removal stops at EMFILE and leaves the tree, as
// documented; it never crashes.
TEST_F(SafeFolderTest, RemoveOfAHundredThousandLevelsNeverCrashes) {
  const int status = removeChainOnASmallStack(*root, 100000);
  const bool removed = root->entries().empty();
  removeChain(root->fd(), "deep");
  ASSERT_TRUE(WIFEXITED(status)) << "the removal crashed";
  ASSERT_NE(WEXITSTATUS(status), 2) << "no thread";
  if (WEXITSTATUS(status) == 0) {
    EXPECT_TRUE(removed);
  } else {
    RecordProperty("note", "descriptor limit below the depth: the tree stayed, as allowed");
  }
}

TEST_F(SafeFolderTest, RenameMovesAndReplacesLikeRenameat) {
  dir.write("a", "a");
  dir.write("b", "b");
  dir.write("folder/x", "x");
  dir.mkdir("other");
  dir.mkdir("empty");
  auto other = root->folder("other", false);
  root->rename("a", *root, "b");
  root->rename("b", *other, "moved");
  root->rename("folder", *root, "empty");
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"empty/", "empty/x:1", "other/", "other/moved:1"}));
}

TEST_F(SafeFolderTest, RenameFailuresLeaveBothSides) {
  dir.write("from/x", "x");
  dir.write("onto/y", "y");
  dir.write("file", "f");
  const std::vector<std::string> before = dir.tree();
  std::optional<Failure> ontoFull = failureOf([&] { root->rename("from", *root, "onto"); });
  ASSERT_TRUE(ontoFull);
  EXPECT_TRUE(ontoFull->error() == ENOTEMPTY || ontoFull->error() == EEXIST) << ontoFull->what();
  EXPECT_EQ(failureOf([&] { root->rename("missing", *root, "new"); }), Failure::system(ENOENT));
  EXPECT_EQ(failureOf([&] { root->rename("file", *root, "from"); }), Failure::system(EISDIR));
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, EntriesListEveryNameButDotAndDotDot) {
  EXPECT_EQ(root->entries(), std::vector<std::string>{});
  dir.write(".a", "");
  dir.write("..b", "");
  dir.write("b", "");
  dir.mkdir("c");
  const std::vector<std::string> expected = {"..b", ".a", "b", "c"};
  EXPECT_EQ(sorted(root->entries()), expected);
  // Listings share one read position; each one starts again from the top.
  EXPECT_EQ(sorted(root->entries()), expected);
}

TEST_F(SafeFolderTest, EntriesFailuresGiveAnEmptyListAndLeakNothing) {
  dir.write("a", "");
  const int descriptors = test::openDescriptorCount();
  for (sys::Call call : {sys::Call::dup, sys::Call::fdopendir, sys::Call::readdir}) {
    sys::fault::arm(1, EMFILE, false, call);
    EXPECT_EQ(root->entries(), std::vector<std::string>{});
    EXPECT_EQ(sys::fault::failures(), 1u);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  sys::fault::disarm();
  EXPECT_EQ(root->entries(), std::vector<std::string>{"a"});
}

TEST_F(SafeFolderTest, MoveInRenamesFromAnAbsolutePath) {
  dir.write("outside/file", "x");
  auto inside = root->makeFolder("inside");
  EXPECT_TRUE(inside->moveIn((dir / "outside/file").string(), "moved"));
  EXPECT_FALSE(inside->moveIn((dir / "outside/missing").string(), "other"));
  dir.write("outside/second", "y");
  EXPECT_FALSE(inside->moveIn((dir / "outside/second").string(), std::string("a\0b", 3)));
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"inside/", "inside/moved:1", "outside/", "outside/second:1"}));
}

double now() {
  timespec time {};
  ::clock_gettime(CLOCK_REALTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

TEST_F(SafeFolderTest, CreationDateIsTheEntrysOwnNeverTheLinkTargets) {
  const double before = now();
  dir.write("target", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::create_symlink("target", dir / "link");
  fs::create_symlink("missing", dir / "dangling");
  const double after = now();

  std::optional<double> target = root->creationDate("target");
  std::optional<double> link = root->creationDate("link");
  ASSERT_TRUE(target && link);
  // Where the file system keeps whole seconds only, a time stands for the
  // end of its second, so it may lie up to a second after the clock here.
  const bool wholeSeconds = *target == std::floor(*target) && *link == std::floor(*link);
  const double resolution = wholeSeconds ? 1.0 : 0.0;
  // The clock that stamps files may run a tick behind the one read here.
  EXPECT_GE(*target, before - 0.1);
  EXPECT_LE(*link, after + 0.1 + resolution);
  if (wholeSeconds) {
    EXPECT_GE(*link, *target);
  } else {
    EXPECT_GT(*link, *target);
  }
  EXPECT_TRUE(root->creationDate("dangling"));
  EXPECT_FALSE(root->creationDate("missing"));
}

TEST_F(SafeFolderTest, ReadAllTable) {
  constexpr std::int64_t KiB = 1024;
  struct Case {
    std::int64_t size;
    std::int64_t maxBytes;
    off_t start;
    std::optional<Failure> expected;
  };
  const std::vector<Case> cases = {
      {1024, 1024, 0, std::nullopt},
      {1025, 1024, 0, Failure::tooLarge(1025)},
      {200 * KiB, 100 * KiB, 0, Failure::tooLarge(128 * KiB)},  // per 64 KiB chunk
      {192 * KiB, 192 * KiB, 0, std::nullopt},
      {0, 0, 0, std::nullopt},
      {100, 90, 10, std::nullopt},  // from the current position
      {100, 89, 10, Failure::tooLarge(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes from " + std::to_string(c.start) + ", limit " +
                 std::to_string(c.maxBytes));
    dir.writeSized("file", c.size);
    FileDescriptor file = openForReading(dir / "file");
    ASSERT_EQ(::lseek(file.get(), c.start, SEEK_SET), c.start);
    std::string bytes;
    EXPECT_EQ(failureOf([&] { bytes = SafeFolder::readAll(file.get(), c.maxBytes); }), c.expected);
    if (!c.expected) {
      EXPECT_EQ(bytes, test::readFile(dir / "file").substr(static_cast<std::size_t>(c.start)));
    }
    EXPECT_NE(::fcntl(file.get(), F_GETFD), -1) << "the descriptor stays open";
  }
  FileDescriptor file = openForReading(dir / "file");
  sys::fault::arm(1, EIO, false, sys::Call::read);
  EXPECT_EQ(failureOf([&] { SafeFolder::readAll(file.get(), 1000); }), Failure::system(EIO));
}

TEST_F(SafeFolderTest, RegularFileSizeMeasuresOnlyRegularFiles) {
  dir.writeSized("file", 1234);
  dir.mkdir("folder");
  FileDescriptor file = openForReading(dir / "file");
  FileDescriptor folder = openForReading(dir / "folder");
  EXPECT_EQ(SafeFolder::regularFileSize(file.get()), 1234);
  EXPECT_EQ(failureOf([&] { SafeFolder::regularFileSize(folder.get()); }), Failure::notRegularFile());
  EXPECT_EQ(failureOf([&] { SafeFolder::regularFileSize(-1); }), Failure::system(EBADF));
}

}  // namespace
}  // namespace orvane
