// The safe folder against real files, links, link loops, FIFOs and racing
// processes in a fresh temporary folder; failures the file system will not
// produce on demand are injected through the system-call seam.
#include <OrvaneShareKit/SafeFolder.hpp>

#include "SystemCalls/Syscalls.hpp"
#include "support/Processes.hpp"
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

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {

void PrintTo(const SafeFolder::Failure& failure, std::ostream* out) {
  static constexpr const char* origins[] = {"source", "target", "store"};
  *out << failure.what() << " at the " << origins[static_cast<int>(failure.origin())];
}

namespace {

namespace fs = std::filesystem;
using Failure = SafeFolder::Failure;

constexpr std::int64_t MiB = 1 << 20;

namespace fault = sys::fault;
using sys::Call;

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
  std::shared_ptr<SafeFolder> root = SafeFolder::open(dir.url(), SafeFolder::Create::no);
  sys::fault::Armed armed;
};

TEST(SafeFolderFailureTest, TextsAndEquality) {
  EXPECT_STREQ(Failure::system(ENOENT).what(), "system error 2 (No such file or directory)");
  EXPECT_STREQ(Failure::system(99999).what(), "system error 99999");
  EXPECT_STREQ(Failure::tooLarge(1025).what(), "too large: 1025 bytes");
  EXPECT_STREQ(Failure::notRegularFile().what(), "not a regular file");
  EXPECT_EQ(Failure::system(EEXIST), Failure::system(EEXIST));
  EXPECT_NE(Failure::system(EEXIST), Failure::system(ENOENT));
  EXPECT_NE(Failure::system(2), Failure::tooLarge(2));
  // The origin decides whose fault it is, so it takes part.
  EXPECT_NE(Failure::system(EIO, Failure::Origin::source), Failure::system(EIO, Failure::Origin::target));
  EXPECT_NE(Failure::system(EIO, Failure::Origin::target), Failure::system(EIO, Failure::Origin::store));
  EXPECT_EQ(Failure::system(ELOOP).error(), ELOOP);
  EXPECT_EQ(Failure::tooLarge(7).bytes(), 7);
  EXPECT_EQ(Failure::tooLarge(7).error(), 0);
}

// Whose fault a failure is decides whether an item is dropped or the whole
// operation fails.
TEST(SafeFolderFailureTest, MachineFaultTable) {
  using Origin = Failure::Origin;
  struct Row {
    Failure failure;
    bool machine;
  };
  const Row rows[] = {
      {Failure::system(EMFILE, Origin::source), true},  {Failure::system(ENFILE, Origin::target), true},
      {Failure::system(ENOMEM, Origin::source), true},  {Failure::system(ENOSPC, Origin::target), true},
      {Failure::system(ENOSPC, Origin::source), true},  {Failure::system(EDQUOT, Origin::target), true},
      {Failure::system(EFBIG, Origin::target), true},   {Failure::system(EROFS, Origin::target), true},
      {Failure::system(EIO, Origin::target), true},     {Failure::system(EACCES, Origin::target), true},
      {Failure::system(EPERM, Origin::target), true},   {Failure::system(ENOENT, Origin::target), true},
      {Failure::system(EIO, Origin::source), false},    {Failure::system(EACCES, Origin::source), false},
      {Failure::system(EPERM, Origin::source), false},  {Failure::system(ENOENT, Origin::source), false},
      {Failure::system(ENOTDIR, Origin::source), false}, {Failure::system(ELOOP, Origin::source), false},
      {Failure::system(EISDIR, Origin::source), false}, {Failure::system(ENXIO, Origin::source), false},
      {Failure::system(ETXTBSY, Origin::source), false}, {Failure::system(ESTALE, Origin::source), false},
      {Failure::system(EEXIST, Origin::target), false}, {Failure::system(ENAMETOOLONG, Origin::target), false},
      {Failure::system(EINVAL, Origin::target), false}, {Failure::system(EILSEQ, Origin::target), false},
      {Failure::system(EINTR, Origin::target), true},   {Failure::system(EINTR, Origin::source), true},
      {Failure::system(EWOULDBLOCK, Origin::source), true},
      {Failure::tooLarge(10), false},
      {Failure::notRegularFile(), false},
      // The store's own data: every system error is the machine's.
      {Failure::system(EIO, Origin::store), true},      {Failure::system(ENOENT, Origin::store), true},
      {Failure::system(EACCES, Origin::store), true},   {Failure::system(ENOTDIR, Origin::store), true},
      {Failure::system(EEXIST, Origin::store), true},   {Failure::system(EINVAL, Origin::store), true},
      {Failure::system(EINTR, Origin::store), true},    {Failure::system(ENOSPC, Origin::store), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.failure));
    EXPECT_EQ(row.failure.machineFault(), row.machine);
  }
  EXPECT_EQ(Failure::system(EIO).origin(), Origin::source);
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
      EXPECT_EQ(failureOf([&] { (void)root->makeFolder(c.name); }), invalid);
      EXPECT_EQ(failureOf([&] { (void)root->folder(c.name, SafeFolder::Create::ifMissing); }), invalid);
      EXPECT_EQ(failureOf([&] { (void)root->openFile(c.name, 10); }), invalid);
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
    SafeFolder::Create create;
    std::optional<Failure> expected;
  };
  using enum SafeFolder::Create;
  const std::vector<Case> cases = {
      {"missing", no, Failure::system(ENOENT)},
      {"file", no, Failure::system(ENOTDIR)},
      {"link", no, Failure::system(ENOTDIR)},
      {"link", ifMissing, Failure::system(ENOTDIR, Failure::Origin::target)},
      {"link/sub", no, std::nullopt},
      {"target", no, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative + (c.create == ifMissing ? " (create)" : ""));
    EXPECT_EQ(failureOf([&] { (void)SafeFolder::open(dir.url(c.relative), c.create); }), c.expected);
  }
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"file:1", "link -> target", "target/", "target/sub/"}));
}

TEST_F(SafeFolderTest, OpenWithCreateMakesParentsAndPassesTheirErrorsOn) {
  auto made = SafeFolder::open(dir.url("a/b/c"), SafeFolder::Create::ifMissing);
  made->writeFile("inside", "x");
  EXPECT_EQ(dir.tree("a"), (std::vector<std::string>{"b/", "b/c/", "b/c/inside:1"}));

  dir.write("file", "x");
  EXPECT_THROW((void)SafeFolder::open(dir.url("file/sub"), SafeFolder::Create::ifMissing), std::filesystem::filesystem_error);
}

TEST_F(SafeFolderTest, CreateDirectoryMakesParentsAndReportsFailuresAsFileSystemErrors) {
  SafeFolder::createDirectory(dir.url("a/b c/\xFF"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b c/\xFF"));
  SafeFolder::createDirectory(dir.url("a"));  // existing folder
  fs::create_directory_symlink(dir / "a", dir / "link");
  SafeFolder::createDirectory(dir.url("link"));  // a link to a folder is a folder
  SafeFolder::createDirectory(dir.url("link/through"));
  EXPECT_TRUE(fs::is_directory(dir / "a/through"));

  dir.write("file", "x");
  for (const std::string relative : {"file", "file/sub"}) {
    SCOPED_TRACE(relative);
    try {
      SafeFolder::createDirectory(dir.url(relative));
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::not_a_directory);
      EXPECT_EQ(error.path1(), dir / relative);
    }
  }
  EXPECT_EQ(test::readFile(dir / "file"), "x");

  armed = fault::arm({.at = {Call::mkdirat}, .error = ENOSPC});
  try {
    SafeFolder::createDirectory(dir.url("full/sub"));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
  }
  EXPECT_FALSE(fs::exists(dir / "full"));
}

TEST_F(SafeFolderTest, FolderRefusesFilesAndLinksWithOrWithoutCreate) {
  dir.write("file", "x");
  dir.mkdir("target");
  fs::create_directory_symlink("target", dir / "link");
  const std::vector<std::string> before = dir.tree();
  // Linux refuses a link under O_DIRECTORY | O_NOFOLLOW with ENOTDIR.
  for (const char* name : {"file", "link"}) {
    for (SafeFolder::Create create : {SafeFolder::Create::no, SafeFolder::Create::ifMissing}) {
      const bool making = create == SafeFolder::Create::ifMissing;
      SCOPED_TRACE(std::string(name) + (making ? " (create)" : ""));
      EXPECT_EQ(failureOf([&] { (void)root->folder(name, create); }),
                Failure::system(ENOTDIR, making ? Failure::Origin::target : Failure::Origin::source));
      EXPECT_EQ(dir.tree(), before);
    }
  }
  EXPECT_EQ(failureOf([&] { (void)root->folder("missing", SafeFolder::Create::no); }), Failure::system(ENOENT));
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, FolderCreatesAMissingOneAndOpensAnExistingOne) {
  auto created = root->folder("new", SafeFolder::Create::ifMissing);
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  created->writeFile("inside", "x");
  auto reopened = root->folder("new", SafeFolder::Create::no);
  EXPECT_EQ(reopened->entries(), std::vector<std::string>{"inside"});
}

// The first open misses the folder, then someone else makes it: our mkdirat
// gets a real EEXIST and the second open takes the folder.
TEST_F(SafeFolderTest, FolderCreateAcceptsAFolderMadeMeanwhile) {
  dir.mkdir("raced");
  armed = fault::arm({.at = {Call::openat, fault::named("raced")}, .error = ENOENT});
  auto raced = root->folder("raced", SafeFolder::Create::ifMissing);
  EXPECT_EQ(armed.failures(), 1u);
  EXPECT_EQ(armed.calls(), 2u);
  raced->writeFile("inside", "x");
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"raced/", "raced/inside:1"}));
}

TEST_F(SafeFolderTest, FolderCreateReportsTheLastFailingCall) {
  {
    SCOPED_TRACE("mkdirat fails");
    armed = fault::arm({.at = {Call::mkdirat}, .error = EACCES});
    EXPECT_EQ(failureOf([&] { (void)root->folder("a", SafeFolder::Create::ifMissing); }), Failure::system(EACCES, Failure::Origin::target));
  }
  {
    SCOPED_TRACE("EEXIST from mkdirat, but nothing there to open");
    armed = fault::arm({.at = {Call::mkdirat}, .error = EEXIST});
    EXPECT_EQ(failureOf([&] { (void)root->folder("b", SafeFolder::Create::ifMissing); }), Failure::system(ENOENT, Failure::Origin::target));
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
    EXPECT_EQ(failureOf([&] { (void)root->folder(name, SafeFolder::Create::ifMissing); }), std::nullopt) << name;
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
  EXPECT_EQ(failureOf([&] { (void)root->makeFolder("new"); }), Failure::system(EEXIST, Failure::Origin::target));
  EXPECT_EQ(failureOf([&] { (void)root->makeFolder("file"); }), Failure::system(EEXIST, Failure::Origin::target));
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"file:1", "new/", "new/inside:1"}));
}

TEST_F(SafeFolderTest, MakeFolderLeavesTheEmptyFolderWhenOpeningItFails) {
  armed = fault::arm({.at = {Call::openat}, .error = EMFILE});
  EXPECT_EQ(failureOf([&] { (void)root->makeFolder("made"); }), Failure::system(EMFILE, Failure::Origin::target));
  EXPECT_EQ(dir.tree(), std::vector<std::string>{"made/"});
}

// Restores the umask when the scope ends.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// Whatever the umask leaves open, folders are 0700 and files 0600.
TEST_F(SafeFolderTest, EverythingMadeIsPrivateUnderAnOpenUmask) {
  const UmaskScope laxUmask(0);
  SafeFolder::createDirectory(dir.url("made/by/path"));
  const auto opened = SafeFolder::open(dir.url("opened/with/create"), SafeFolder::Create::ifMissing);
  (void)opened->folder("folder", SafeFolder::Create::ifMissing);
  (void)opened->makeFolder("made");
  opened->writeFile("file", "x");
  for (const char* folder : {"made", "made/by", "made/by/path", "opened", "opened/with", "opened/with/create",
                             "opened/with/create/folder", "opened/with/create/made"}) {
    EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(dir / "opened/with/create/file"), 0600u);
}

// A folder of the caller's opened for writing loses the write bits of others
// (o+w, or g+w unless the group is the caller's user-private group): it becomes
// 0700. Opening to read changes nothing.
TEST_F(SafeFolderTest, OpeningForWritingTightensOwnFoldersOthersMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    mode_t afterWriting;
  };
  const std::vector<Case> cases = {
      {"world-writable", 0777, 0700},
      {"sticky-and-world-writable", 01777, 0700},
      {"only-others-write", 0702, 0700},
      {"group-writable-by-the-primary-group", 0770, 0770},
      {"readable-by-all", 0755, 0755},
  };
  for (const Case& c : cases) {
    for (bool byUrl : {true, false}) {
      const std::string name = std::string(c.name) + (byUrl ? "-by-url" : "-by-name");
      SCOPED_TRACE(name);
      dir.mkdir(name);
      ASSERT_EQ(::chmod((dir / name).c_str(), c.mode), 0);
      if (byUrl) {
        (void)SafeFolder::open(dir.url(name), SafeFolder::Create::no);
      } else {
        (void)root->folder(name, SafeFolder::Create::no);
      }
      EXPECT_EQ(modeOf(dir / name), c.mode);
      if (byUrl) {
        (void)SafeFolder::open(dir.url(name), SafeFolder::Create::ifMissing);
      } else {
        (void)root->folder(name, SafeFolder::Create::ifMissing);
      }
      EXPECT_EQ(modeOf(dir / name), c.afterWriting);
    }
  }
}

// Runs `body` in a child process as the user nobody (group nogroup, no
// other groups), for fixtures that another user makes; the child reports
// what went wrong, or nothing.
std::string asNobody(const std::function<std::string()>& body) {
  const passwd* user = ::getpwnam("nobody");
  const group* users = ::getgrnam("nogroup");
  const uid_t uid = user ? user->pw_uid : 0;
  const gid_t gid = users ? users->gr_gid : 0;
  test::Child child = test::spawn([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return "cannot become nobody";
    ::umask(0);
    return body();
  });
  const test::Ended ended = test::finish(child);
  return ended.exitedCleanly() ? ended.output : ended.describe();
}

// Another user's folders, made by that user in a shared sticky folder as
// /tmp is. One that others may write is never written into, whichever way
// it is opened for writing: system(EACCES), the target's fault, and nothing
// changes in it. One that only its owner may write is its owner's affair
// (root may write there); a link planted in place of a folder is refused.
// The caller's own folder whose group is another user's is tightened.
TEST_F(SafeFolderTest, AnotherUsersFolderThatOthersMayWriteIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const group* users = ::getgrnam("nogroup");
  if (!::getpwnam("nobody") || !users) GTEST_SKIP() << "no user nobody or group nogroup";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.mkdir("shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  dir.write("outside/keep", "keep");
  const fs::path shared = dir / "shared";
  const std::string unreachable = "nobody cannot reach the test folder (TMPDIR closed to other users)";
  const std::string made = asNobody([&]() -> std::string {
    if (::access(shared.c_str(), W_OK | X_OK) != 0) return unreachable;
    const bool all = ::mkdir((shared / "world").c_str(), 0777) == 0 && ::mkdir((shared / "group").c_str(), 0770) == 0 &&
                     ::mkdir((shared / "owners").c_str(), 0755) == 0 &&
                     ::symlink((dir / "outside").c_str(), (shared / "link").c_str()) == 0;
    return all ? "" : "cannot make the fixtures";
  });
  if (made == unreachable) GTEST_SKIP() << unreachable;
  ASSERT_EQ(made, "");
  const std::vector<std::string> before = dir.tree("shared");
  auto sharedFolder = SafeFolder::open(dir.url("shared"), SafeFolder::Create::no);
  for (const char* name : {"world", "group"}) {
    SCOPED_TRACE(name);
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { (void)SafeFolder::open(dir.url(std::string("shared/") + name), SafeFolder::Create::ifMissing); },
             [&] { (void)sharedFolder->folder(name, SafeFolder::Create::ifMissing); }}) {
      const std::optional<Failure> failure = failureOf(attempt);
      EXPECT_EQ(failure, Failure::system(EACCES, Failure::Origin::target));
      EXPECT_TRUE(failure && failure->machineFault());
    }
    EXPECT_NO_THROW((void)SafeFolder::open(dir.url(std::string("shared/") + name), SafeFolder::Create::no));
  }
  EXPECT_NO_THROW((void)sharedFolder->folder("owners", SafeFolder::Create::ifMissing));
  EXPECT_EQ(failureOf([&] { (void)SafeFolder::open(dir.url("shared/link"), SafeFolder::Create::ifMissing); }),
            Failure::system(ENOTDIR, Failure::Origin::target));
  EXPECT_EQ(dir.tree("shared"), before);
  EXPECT_EQ(dir.tree("outside"), std::vector<std::string>{"keep:4"});

  dir.mkdir("ours");
  ASSERT_EQ(::chown((dir / "ours").c_str(), 0, users->gr_gid), 0);
  ASSERT_EQ(::chmod((dir / "ours").c_str(), 0770), 0);
  (void)root->folder("ours", SafeFolder::Create::ifMissing);
  EXPECT_EQ(modeOf(dir / "ours"), 0700u);
}

// What fails while creating, renaming, or opening for writing, is the
// target's fault; opening to read is the source's; anything in the store is
// the store's.
TEST_F(SafeFolderTest, FailuresOfCreatingOperationsAriseAtTheTarget) {
  dir.mkdir("existing");
  dir.mkdir("open-to-all");
  ASSERT_EQ(::chmod((dir / "open-to-all").c_str(), 0777), 0);
  struct Case {
    const char* name;
    fault::Point at;
    int error;
    std::function<void()> operation;
    Failure::Origin origin;
    std::optional<fault::Point> after = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"folder, create: mkdirat", {Call::mkdirat}, ENOSPC, [&] { (void)root->folder("new", SafeFolder::Create::ifMissing); },
       Failure::Origin::target},
      {"folder, create: open", {Call::openat}, EMFILE, [&] { (void)root->folder("existing", SafeFolder::Create::ifMissing); },
       Failure::Origin::target},
      {"folder, create: measure", {Call::fstat}, EIO, [&] { (void)root->folder("existing", SafeFolder::Create::ifMissing); },
       Failure::Origin::target, fault::Point{Call::openat, fault::named("existing")}},
      {"folder, create: tighten", {Call::fchmod}, EROFS, [&] { (void)root->folder("open-to-all", SafeFolder::Create::ifMissing); },
       Failure::Origin::target},
      {"folder, read", {Call::openat}, EACCES, [&] { (void)root->folder("existing", SafeFolder::Create::no); },
       Failure::Origin::source},
      {"makeFolder: mkdirat", {Call::mkdirat}, EDQUOT, [&] { (void)root->makeFolder("made"); },
       Failure::Origin::target},
      {"makeFolder: open", {Call::openat}, ENFILE, [&] { (void)root->makeFolder("made-too"); },
       Failure::Origin::target},
      {"open, create: open", {Call::open}, EMFILE, [&] { (void)SafeFolder::open(dir.url("existing"), SafeFolder::Create::ifMissing); },
       Failure::Origin::target},
      {"open, create: tighten", {Call::fchmod}, EPERM,
       [&] { (void)SafeFolder::open(dir.url("open-to-all"), SafeFolder::Create::ifMissing); }, Failure::Origin::target},
      {"open, read", {Call::open}, EACCES, [&] { (void)SafeFolder::open(dir.url("existing"), SafeFolder::Create::no); },
       Failure::Origin::source},
      // A rename makes the entry in its destination: a folder opened for
      // writing is a target, whatever the source folder is.
      {"rename into a folder opened for writing", {Call::renameat}, EIO,
       [&] { root->rename("existing", *SafeFolder::open(dir.url("existing"), SafeFolder::Create::ifMissing), "moved"); },
       Failure::Origin::target},
      {"store: open", {Call::open}, EACCES, [&] { (void)SafeFolder::openStore(dir.url("existing"), SafeFolder::Create::no); },
       Failure::Origin::store},
      {"store: read a file", {Call::openat}, EIO,
       [&] { (void)SafeFolder::openStore(dir.url(), SafeFolder::Create::no)->readFile("missing", 10); }, Failure::Origin::store},
      {"store: a folder opened from it", {Call::openat}, ENOENT,
       [&] { (void)SafeFolder::openStore(dir.url(), SafeFolder::Create::no)->folder("existing", SafeFolder::Create::no); }, Failure::Origin::store},
      {"store: makeFolder", {Call::mkdirat}, EEXIST,
       [&] { (void)SafeFolder::openStore(dir.url(), SafeFolder::Create::ifMissing)->makeFolder("fresh"); }, Failure::Origin::store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    armed = fault::arm({.at = c.at, .after = c.after, .error = c.error});
    const std::optional<Failure> failure = failureOf(c.operation);
    armed.end();
    ASSERT_EQ(failure, Failure::system(c.error, c.origin));
    EXPECT_EQ(failure->machineFault(), c.origin != Failure::Origin::source);
  }
  EXPECT_EQ(modeOf(dir / "open-to-all"), 0777u);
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
  armed = fault::arm({.at = {Call::fstat}, .after = fault::Point{Call::openat, fault::named("file")}, .error = EIO});
  EXPECT_EQ(failureOf([&] { (void)root->openFile("file", 10); }), Failure::system(EIO));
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
    EXPECT_EQ(failureOf([&] { root->writeFile(name, "new"); }), Failure::system(EEXIST, Failure::Origin::target));
  }
  EXPECT_EQ(test::readFile(dir / "file"), "old");
  EXPECT_EQ(dir.tree(), before);
}

TEST_F(SafeFolderTest, WriteFileLeavesThePartialFileAfterAWriteFailure) {
  const int descriptors = test::openDescriptorCount();
  armed = fault::arm({.at = {Call::write}, .error = ENOSPC});
  EXPECT_EQ(failureOf([&] { root->writeFile("partial", "contents"); }), Failure::system(ENOSPC, Failure::Origin::target));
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
    EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), name, 100); }),
              Failure::system(EEXIST, Failure::Origin::target));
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
      armed = fault::arm({.at = {Call::clone}, .error = EOPNOTSUPP});
      if (tier == Tier::shortKernel) sys::fault::shortenCopies(300 * 1024);
      std::int64_t copied = -1;
      EXPECT_EQ(failureOf([&] { copied = root->cloneFile(source.get(), "copy", c.maxBytes); }), c.expected);
      EXPECT_EQ(armed.failures(), 1u);
      armed.end();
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
    armed = fault::arm({.at = {Call::clone}, .error = error});
    EXPECT_EQ(root->cloneFile(source.get(), "copy", 100), 8);
    EXPECT_EQ(test::readFile(dir / "copy"), "contents");
    root->remove("copy");
  }
  for (int error : {EIO, ENOSPC, EPERM, EBADF}) {
    SCOPED_TRACE(Failure::system(error).what());
    armed = fault::arm({.at = {Call::clone}, .error = error});
    EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 100); }),
              Failure::system(error, Failure::Origin::target));
    EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:8"});
  }
}

TEST_F(SafeFolderTest, CloneFileLeavesNothingWhenTheCheckOfTheNewFileFails) {
  dir.write("source", "contents");
  FileDescriptor source = openForReading(dir / "source");
  // The new file is opened once to be made, once more by the byte copy, and
  // last to be measured.
  const std::uint64_t check = fileSystemClones(dir) ? 2 : 3;
  armed = fault::arm(
      {.at = {Call::fstat}, .after = fault::Point{Call::openat, fault::named("copy"), check}, .error = EIO});
  EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 100); }), Failure::system(EIO, Failure::Origin::target));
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
  using Origin = Failure::Origin;
  test::NotRun notRun;
  struct Case {
    fault::Plan plan;
    bool fromOtherFileSystem;
    Origin origin;
  };
  // The kernel's calls come 1 MiB at a time here, so the third fails mid-copy.
  for (const Case& c : {Case{{.at = {Call::copyFileRange, {}, 3}, .error = ENOSPC}, false, Origin::target},
                        Case{{.at = {Call::copyFileRange, {}, 2}, .error = EBADF}, false, Origin::target},
                        Case{{.at = {Call::pread}, .error = EIO}, true, Origin::source},
                        Case{{.at = {Call::pread, {}, 3}, .error = EIO}, true, Origin::source},
                        Case{{.at = {Call::write}, .error = ENOSPC}, true, Origin::target},
                        Case{{.at = {Call::write, {}, 2}, .error = EFBIG}, true, Origin::target}}) {
    SCOPED_TRACE(fault::describe(c.plan));
    if (c.fromOtherFileSystem && !ram.made()) {
      notRun.add(fault::describe(c.plan), ram.why());
      continue;
    }
    FileDescriptor source = openForReading(c.fromOtherFileSystem ? ram.path() / "source" : dir / "source");
    const int descriptors = test::openDescriptorCount();
    armed = fault::arm(c.plan);
    sys::fault::shortenCopies(MiB);
    const std::optional<Failure> failure = failureOf([&] { root->cloneFile(source.get(), "copy", 4 * MiB); });
    EXPECT_EQ(failure, Failure::system(c.plan.error, c.origin));
    EXPECT_TRUE(failure && failure->origin() == c.origin);
    EXPECT_EQ(armed.failures(), 1u);
    EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:" + std::to_string(3 * MiB)});
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  {
    // EIO of the kernel's copy could be either side's: the buffer finishes
    // the copy, and its own read and write would say whose it is.
    SCOPED_TRACE("copy_file_range EIO");
    FileDescriptor source = openForReading(dir / "source");
    armed = fault::arm({.at = {Call::copyFileRange, {}, 2}, .error = EIO});
    sys::fault::shortenCopies(MiB);
    EXPECT_EQ(root->cloneFile(source.get(), "copy", 4 * MiB), 3 * MiB);
    EXPECT_EQ(armed.failures(), 1u);
    EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(dir / "source"));
    root->remove("copy");
  }
  for (int error : {EXDEV, EINVAL, EOPNOTSUPP, ENOSYS}) {
    for (std::size_t shortCopies : {std::size_t{0}, std::size_t{300 * 1024}}) {
      SCOPED_TRACE(std::string(Failure::system(error).what()) + (shortCopies ? ", short copies" : ""));
      FileDescriptor source = openForReading(dir / "source");
      armed = fault::arm({.at = {Call::copyFileRange, {}, 2}, .error = error});
      sys::fault::shortenCopies(shortCopies);
      EXPECT_EQ(root->cloneFile(source.get(), "copy", 4 * MiB), 3 * MiB);
      EXPECT_EQ(armed.failures(), 1u);
      EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(dir / "source"));
      root->remove("copy");
      armed = fault::arm({.at = {Call::copyFileRange, {}, 2}, .error = error});
      sys::fault::shortenCopies(shortCopies);
      EXPECT_EQ(failureOf([&] { root->cloneFile(source.get(), "copy", 2 * MiB + MiB / 4); }),
                Failure::tooLarge(3 * MiB));
      EXPECT_EQ(dir.tree(), std::vector<std::string>{"source:" + std::to_string(3 * MiB)});
    }
  }
  notRun.report();
}

// Bytes of storage a file holds (its blocks), which a hole does not take.
std::int64_t storedBytes(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

// Writes `data` at `offset` of `file` (made when missing) and sets its size.
void writeAt(const fs::path& file, std::int64_t offset, std::string_view data, std::int64_t size) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

std::string bytesAt(const fs::path& file, std::int64_t offset, std::size_t count) {
  std::string bytes(count, '?');
  FileDescriptor fd = openForReading(file);
  bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(fd.get(), bytes.data(), count, offset), 0)));
  return bytes;
}

// Holes stay holes: a 2 GB file holding a few bytes is copied as those bytes
// and its size, by the kernel (same file system) and by the buffer (from
// another one); the limit counts the holes like data, with the payload the
// chunk-by-chunk copy gives.
TEST_F(SafeFolderTest, ByteCopyKeepsHolesAndTheirSize) {
  if (fileSystemClones(dir)) GTEST_SKIP() << "the test folder's file system clones; this needs the byte copy";
  constexpr std::int64_t size = 2'000'000'000;
  constexpr std::int64_t middle = (1 << 30) + 3;
  RamFolder ram(dir);
  std::vector<fs::path> sources = {dir / "sparse"};
  if (ram.made()) sources.push_back(ram.path() / "sparse");
  for (const fs::path& source : sources) {
    SCOPED_TRACE(source.parent_path() == dir.path() ? "same file system" : "from another file system");
    writeAt(source, 0, "head", size);
    writeAt(source, middle, "middle", size);
    if (storedBytes(source) > 4 * MiB) GTEST_SKIP() << "the test folder's file system keeps no holes";
    FileDescriptor fd = openForReading(source);
    EXPECT_EQ(root->cloneFile(fd.get(), "copy", size), size);
    EXPECT_EQ(fs::file_size(dir / "copy"), static_cast<std::uintmax_t>(size));
    EXPECT_LE(storedBytes(dir / "copy"), 4 * MiB);
    EXPECT_EQ(bytesAt(dir / "copy", 0, 4), "head");
    EXPECT_EQ(bytesAt(dir / "copy", middle - 2, 10), std::string("\0\0middle\0\0", 10));
    EXPECT_EQ(bytesAt(dir / "copy", size - 3, 10), std::string(3, '\0'));
    root->remove("copy");
    EXPECT_EQ(failureOf([&] { root->cloneFile(fd.get(), "copy", 1 << 30); }),
              Failure::tooLarge((std::int64_t{1} << 30) + MiB));
    EXPECT_EQ(failureOf([&] { root->cloneFile(fd.get(), "copy", size - 1); }), Failure::tooLarge(size));
    EXPECT_FALSE(fs::exists(dir / "copy"));
    fs::remove(source);
  }
  // A hole first and data at the very end: nothing but the data is written.
  writeAt(dir / "tail", 3 * MiB, "end", 3 * MiB + 3);
  FileDescriptor tail = openForReading(dir / "tail");
  EXPECT_EQ(root->cloneFile(tail.get(), "copy", 4 * MiB), 3 * MiB + 3);
  EXPECT_EQ(test::readFile(dir / "copy"), test::readFile(dir / "tail"));
  EXPECT_LE(storedBytes(dir / "copy"), 64 * 1024);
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
    auto folder = SafeFolder::open(Url::fileUrl(xfs.path().string(), true), SafeFolder::Create::no);
    const fs::path sourcePath = xfs.path() / "source";
    dir.writeSized("mnt/source", 3 * MiB);
    FileDescriptor source = openForReading(sourcePath);

    armed = fault::count({Call::pread});
    EXPECT_EQ(folder->cloneFile(source.get(), "copy", 3 * MiB), 3 * MiB);
    EXPECT_EQ(armed.calls(), 0u) << "the bytes were copied, not cloned";
    EXPECT_EQ(test::readFile(xfs.path() / "copy"), test::readFile(sourcePath));
    EXPECT_EQ(modeOf(xfs.path() / "copy"), 0600u);

    // A clone is made in full, then measured and removed.
    armed = fault::count({Call::pread});
    EXPECT_EQ(failureOf([&] { folder->cloneFile(source.get(), "big", MiB); }), Failure::tooLarge(3 * MiB));
    EXPECT_EQ(armed.calls(), 0u);
    armed.end();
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
    auto folder = SafeFolder::open(Url::fileUrl(c.target.string(), true), SafeFolder::Create::no);
    std::uint64_t kernelCalls = 0;
    std::uint64_t readCalls = 0;
    for (sys::Call call : {sys::Call::copyFileRange, sys::Call::pread}) {
      armed = fault::count({call});
      EXPECT_EQ(folder->cloneFile(source.get(), "tier-copy", 8 * MiB), 3 * MiB + 17);
      (call == sys::Call::pread ? readCalls : kernelCalls) = armed.calls();
      armed.end();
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
  auto sub = root->folder("sub", SafeFolder::Create::no);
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

// Unlinks every entry but "d" of the folder open on `folder`, which holds no
// other folder.
void unlinkAllButTheChain(int folder) {
  DIR* stream = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!stream) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
  ::closedir(stream);
  for (const std::string& name : names) {
    if (name != "d" && name != "." && name != "..") ::unlinkat(folder, name.c_str(), 0);
  }
}

// Removes a chain of folders named "d" below `top`/`name` of any depth without
// path lengths or recursion: each round lifts the child into `top` and
// removes the emptied parent. A link in the chain is removed as a link, and
// so are files beside the chain.
void removeChain(int top, const std::string& name) {
  for (;;) {
    int folder = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
      ::unlinkat(top, name.c_str(), 0);
      return;
    }
    unlinkAllButTheChain(folder);
    const bool lifted = ::renameat(folder, "d", top, "lifted") == 0;
    ::close(folder);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    if (!lifted || ::renameat(top, "lifted", top, name.c_str()) != 0) return;
  }
}

// Makes "deep", a chain of `depth` folders named "d" below it included.
void makeDeep(SafeFolder& root, int depth) {
  (void)root.makeFolder("deep");
  FileDescriptor deep(::openat(root.fd(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  makeChain(deep.get(), depth - 1);
}

void* removeDeep(void* folder) {
  static_cast<SafeFolder*>(folder)->remove("deep");
  return nullptr;
}

// Starts the removal of "deep" in a child process, on a 64 KiB thread stack
// where a removal that recursed per level would overflow long before the
// bottom, with at most `descriptorLimit` open descriptors when given.
pid_t startRemovingDeep(SafeFolder& root, std::optional<rlim_t> descriptorLimit) {
  pid_t child = ::fork();
  if (child != 0) return child;
  if (descriptorLimit) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = *descriptorLimit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, removeDeep, &root) != 0) ::_exit(2);
  pthread_join(thread, nullptr);
  ::_exit(0);
}

int waitFor(pid_t child) {
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST_F(SafeFolderTest, RemoveOfAHundredThousandLevelsTakesEveryLevel) {
  makeDeep(*root, 100000);
  const int status = waitFor(startRemovingDeep(*root, std::nullopt));
  const std::vector<std::string> left = root->entries();
  removeChain(root->fd(), "deep");
  EXPECT_TRUE(exitedCleanly(status)) << "status " << status;
  EXPECT_EQ(left, std::vector<std::string>{});
}

// However deep the tree, the removal holds at most 16 levels open at a time:
// the open descriptors are counted before each openat it makes.
TEST_F(SafeFolderTest, RemoveHoldsAtMostSixteenLevelsOpen) {
  makeDeep(*root, 200);
  const int before = test::openDescriptorCount();
  int peak = 0;
  {
    const fault::Armed counting = fault::count({Call::openat, fault::namedLike("any name", [&](std::string_view) {
                                                  peak = std::max(peak, test::openDescriptorCount() - before);
                                                  return true;
                                                })});
    root->remove("deep");
    EXPECT_GT(counting.calls(), 200u);
  }
  EXPECT_EQ(root->entries(), std::vector<std::string>{});
  // The held levels, the one just entered before another is let go, and the
  // count's own descriptor.
  EXPECT_LE(peak, 16 + 2);
  EXPECT_GE(peak, 16);
}

// Far fewer descriptors than levels: the removal lets go of the levels above
// and finds them again on the way back up. The smallest limit leaves only a
// handful free, so the removal also meets EMFILE.
TEST_F(SafeFolderTest, RemoveCompletesUnderALowDescriptorLimit) {
  const auto barelyEnough = static_cast<rlim_t>(test::openDescriptorCount() + 4);
  for (rlim_t limit : {rlim_t{64}, barelyEnough}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    makeDeep(*root, 3000);
    dir.write("deep/d/d/wide/file", "x");
    dir.mkdir("deep/d/d/wide/empty");
    const int status = waitFor(startRemovingDeep(*root, limit));
    const std::vector<std::string> left = root->entries();
    removeChain(root->fd(), "deep");
    EXPECT_TRUE(exitedCleanly(status)) << "status " << status;
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// The removal can open neither the folder nor "." to list it.
TEST_F(SafeFolderTest, RemoveTakesAnEmptyFolderItCannotOpenOrList) {
  using sys::fault::named;
  using MakePlan = sys::fault::Plan (*)(const char* folder, int error);
  const MakePlan failingOpen = [](const char* folder, int error) {
    return sys::fault::Plan{.at = {sys::Call::openat, named(folder)}, .error = error, .persistent = true};
  };
  const MakePlan failingListing = [](const char* folder, int error) {
    return sys::fault::Plan{.at = {sys::Call::openat, named(".")},
                            .after = sys::fault::Point{sys::Call::openat, named(folder)},
                            .error = error,
                            .persistent = true};
  };
  for (const MakePlan plan : {failingOpen, failingListing}) {
    for (int error : {EMFILE, EACCES}) {
      SCOPED_TRACE(sys::fault::describe(plan("<folder>", error)));
      dir.mkdir("empty");
      dir.write("full/file", "x");
      armed = sys::fault::arm(plan("empty", error));
      root->remove("empty");
      armed = sys::fault::arm(plan("full", error));
      root->remove("full");
      armed = {};
      EXPECT_EQ(dir.tree(), (std::vector<std::string>{"full/", "full/file:1"})) << "what it cannot list stays";
      root->remove("full");
    }
  }
}

// While a removal with 64 descriptors runs through 1,000 levels, another
// process moves level 500 into the folder "elsewhere" and puts a link to the
// folder "outside" in its place, at moments spread over the removal's run
// time. Level 499 holds more names than the moved level; "elsewhere" holds
// files of the same names, which a removal climbing out of the moved level
// into "elsewhere" would take. The removal may leave what it can no longer
// reach; it never takes anything from outside the tree.
TEST_F(SafeFolderTest, ALevelSwappedForALinkDuringRemovalNeverLeadsOutside) {
  constexpr int kDepth = 1000;
  constexpr int kSwapped = 500;
  constexpr int kRounds = 16;
  constexpr int kSiblings = 20;
  dir.write("outside/keep", "keep");
  dir.write("outside/d/d/keep", "keep");
  for (int sibling = 0; sibling < kSiblings; ++sibling) dir.write("elsewhere/k" + std::to_string(sibling), "keep");
  const std::vector<std::string> outside = dir.tree("outside");
  const std::vector<std::string> elsewhere = dir.tree("elsewhere");
  const FileDescriptor elsewhereFolder(::open((dir / "elsewhere").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  std::chrono::microseconds runTime{0};
  int racedWhileRunning = 0;
  for (int round = 0; round <= kRounds; ++round) {
    makeDeep(*root, kDepth);
    FileDescriptor above(::openat(root->fd(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1; level < kSwapped; ++level) {
      above = FileDescriptor(::openat(above.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(above);
    for (int sibling = 0; sibling < kSiblings; ++sibling) {
      FileDescriptor(::openat(above.get(), ("k" + std::to_string(sibling)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = startRemovingDeep(*root, 64);
    if (round == 0) {
      // The first round measures how long a removal takes.
      waitFor(child);
      runTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      continue;
    }
    std::this_thread::sleep_until(start + runTime * round / kRounds);
    const std::string moved = "moved-" + std::to_string(round);
    int status = -1;
    const bool running = ::waitpid(child, &status, WNOHANG) == 0;
    if (running && ::renameat(above.get(), "d", elsewhereFolder.get(), moved.c_str()) == 0 &&
        ::symlinkat((dir / "outside").c_str(), above.get(), "d") == 0) {
      ++racedWhileRunning;
    }
    if (running) status = waitFor(child);
    EXPECT_TRUE(exitedCleanly(status)) << "round " << round << ", status " << status;
    above.reset();
    removeChain(root->fd(), "deep");
    removeChain(elsewhereFolder.get(), moved);
    EXPECT_EQ(dir.tree("outside"), outside) << "round " << round;
    EXPECT_EQ(dir.tree("elsewhere"), elsewhere) << "round " << round;
  }
  RecordProperty("swaps while the removal ran", racedWhileRunning);
  EXPECT_GT(racedWhileRunning, 0);
}

TEST_F(SafeFolderTest, RenameMovesAndReplacesLikeRenameat) {
  dir.write("a", "a");
  dir.write("b", "b");
  dir.write("folder/x", "x");
  dir.mkdir("other");
  dir.mkdir("empty");
  auto other = root->folder("other", SafeFolder::Create::no);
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
  // A rename's failures are its destination's, here a folder opened to read:
  // renaming is writing, so the target's.
  EXPECT_EQ(failureOf([&] { root->rename("missing", *root, "new"); }), Failure::system(ENOENT, Failure::Origin::target));
  EXPECT_EQ(failureOf([&] { root->rename("file", *root, "from"); }), Failure::system(EISDIR, Failure::Origin::target));
  EXPECT_EQ(dir.tree(), before);
}

// The lock belongs to one open of a folder: another open (here, in another
// process) cannot take it while it is held, it moves with the folder when
// the folder is renamed, and it ends with the last descriptor of that open,
// a forked child's copy included.
TEST_F(SafeFolderTest, LockIsHeldByOneOpenAcrossRenamesUntilItsLastDescriptorCloses) {
  dir.mkdir("pending/r");
  dir.mkdir("claimed");
  const auto pending = root->folder("pending", SafeFolder::Create::no);
  const auto claimed = root->folder("claimed", SafeFolder::Create::no);
  std::shared_ptr<SafeFolder> held = pending->folder("r", SafeFolder::Create::no);
  held->lock();
  EXPECT_TRUE(held->tryLock()) << "the holder itself takes it again";
  pending->rename("r", *claimed, "r");
  // Another process tries the moved folder; a forked child keeps the lock
  // alive after this open is closed, until it exits.
  const auto tryFromChild = [&] {
    test::Child child = test::spawn([&] { return claimed->folder("r", SafeFolder::Create::no)->tryLock() ? "free" : "held"; });
    return test::finish(child).output;
  };
  EXPECT_EQ(tryFromChild(), "held");
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    char byte;
    ::close(release[1]);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  held.reset();
  EXPECT_EQ(tryFromChild(), "held") << "a forked child's copy of the descriptor keeps the lock";
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  EXPECT_EQ(tryFromChild(), "free");
}

TEST_F(SafeFolderTest, LockFailuresAreThrownAtTheTarget) {
  dir.mkdir("r");
  const auto folder = root->folder("r", SafeFolder::Create::no);
  for (int error : {EINTR, ENOLCK}) {
    const Failure expected = Failure::system(error, Failure::Origin::target);
    armed = sys::fault::arm({.at = {sys::Call::flock}, .error = error});
    EXPECT_EQ(failureOf([&] { (void)folder->tryLock(); }), expected);
    armed = sys::fault::arm({.at = {sys::Call::flock}, .error = error});
    EXPECT_EQ(failureOf([&] { folder->lock(); }), expected);
  }
}

// Same entry: the name leads to the very file or folder open on the
// descriptor. Gone: only a verifiable absence, never a failing look.
TEST_F(SafeFolderTest, SameEntryAndGone) {
  dir.mkdir("a");
  dir.write("file", "f");
  fs::create_directory_symlink(dir / "a", dir / "link");
  const auto a = root->folder("a", SafeFolder::Create::no);
  EXPECT_TRUE(root->isSameEntry("a", a->fd()));
  EXPECT_FALSE(root->isSameEntry("link", a->fd())) << "a link to it is another entry";
  EXPECT_FALSE(root->isSameEntry("file", a->fd()));
  EXPECT_FALSE(root->isSameEntry("missing", a->fd()));
  fs::rename(dir / "a", dir / "b");
  dir.mkdir("a");
  EXPECT_FALSE(root->isSameEntry("a", a->fd())) << "the name now leads to a new folder";
  EXPECT_TRUE(root->isSameEntry("b", a->fd()));
  EXPECT_EQ(failureOf([&] { (void)root->isSameEntry("..", a->fd()); }), Failure::system(EINVAL));

  EXPECT_TRUE(root->isGone("missing"));
  for (const char* present : {"a", "file", "link"}) EXPECT_FALSE(root->isGone(present)) << present;
  EXPECT_FALSE(root->isGone("")) << "an invalid name is not gone";
  for (int error : {EIO, ENOMEM, EINTR}) {
    SCOPED_TRACE(Failure::system(error).what());
    armed = sys::fault::arm({.at = {sys::Call::statx, sys::fault::named("missing")}, .error = error});
    EXPECT_FALSE(root->isGone("missing")) << "a failing look says nothing";
    armed = sys::fault::arm({.at = {sys::Call::statx, sys::fault::named("b")}, .error = error});
    const std::optional<Failure> failed = failureOf([&] { (void)root->isSameEntry("b", a->fd()); });
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->machineFault());
  }

  dir.write("full/x", "x");
  dir.mkdir("empty");
  EXPECT_FALSE(root->removeEmptyFolder("full"));
  EXPECT_FALSE(root->removeEmptyFolder("file"));
  EXPECT_TRUE(root->removeEmptyFolder("empty"));
  EXPECT_TRUE(root->isGone("empty"));
  EXPECT_FALSE(root->isGone("full"));
}

TEST_F(SafeFolderTest, EntriesListEveryNameButDotAndDotDot) {
  EXPECT_EQ(root->entries(), std::vector<std::string>{});
  dir.write(".a", "");
  dir.write("..b", "");
  dir.write("b", "");
  dir.mkdir("c");
  const std::vector<std::string> expected = {"..b", ".a", "b", "c"};
  EXPECT_EQ(sorted(root->entries()), expected);
  EXPECT_EQ(sorted(root->entries()), expected);
}

// Each listing reads through a descriptor of its own: listings of one folder
// on two threads at once each see every name.
TEST_F(SafeFolderTest, OverlappingListingsEachSeeEveryName) {
  constexpr std::size_t kNames = 2000;
  for (std::size_t i = 0; i < kNames; ++i) {
    FileDescriptor(::openat(root->fd(), std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  auto lister = [&](std::size_t& complete) {
    for (int round = 0; round < 20; ++round) complete += root->entries().size() == kNames ? 1 : 0;
  };
  std::size_t first = 0;
  std::size_t second = 0;
  std::thread other(lister, std::ref(first));
  lister(second);
  other.join();
  EXPECT_EQ(first, 20u);
  EXPECT_EQ(second, 20u);
}

TEST_F(SafeFolderTest, EntriesFailuresGiveAnEmptyListAndLeakNothing) {
  dir.write("a", "");
  const int descriptors = test::openDescriptorCount();
  for (sys::Call call : {sys::Call::openat, sys::Call::fdopendir, sys::Call::readdir}) {
    armed = fault::arm({.at = {call}, .error = EMFILE});
    EXPECT_EQ(root->entries(), std::vector<std::string>{});
    EXPECT_EQ(armed.failures(), 1u);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  armed.end();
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
  armed = fault::arm({.at = {Call::read}, .error = EIO});
  EXPECT_EQ(failureOf([&] { SafeFolder::readAll(file.get(), 1000); }), Failure::system(EIO));
}

// Reads end at the first short read, so the limit and the 64 KiB chunks
// meet at every boundary; what is not a file is refused by the read itself.
TEST_F(SafeFolderTest, ReadFileTable) {
  constexpr std::int64_t KiB = 1024;
  struct Case {
    std::int64_t size;
    std::int64_t maxBytes;
    std::optional<Failure> expected;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt},
      {1, 0, Failure::tooLarge(1)},
      {1024, 1024, std::nullopt},
      {1025, 1024, Failure::tooLarge(1025)},
      {64 * KiB, 1024 * KiB, std::nullopt},  // one whole chunk, then the end
      {64 * KiB + 1, 1024 * KiB, std::nullopt},
      {64 * KiB, 64 * KiB, std::nullopt},
      {64 * KiB + 1, 64 * KiB, Failure::tooLarge(64 * KiB + 1)},
      {200 * KiB, 100 * KiB, Failure::tooLarge(128 * KiB)},  // per 64 KiB chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.maxBytes));
    dir.writeSized("file", c.size);
    std::string bytes;
    EXPECT_EQ(failureOf([&] { bytes = root->readFile("file", c.maxBytes); }), c.expected);
    if (!c.expected) {
      EXPECT_EQ(bytes, test::readFile(dir / "file"));
    }
  }
  fs::create_symlink("file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.mkdir("folder");
  const std::vector<std::pair<std::string, Failure>> refused = {
      {"link", Failure::system(ELOOP)},
      {"fifo", Failure::system(ESPIPE)},  // would block without O_NONBLOCK
      {"folder", Failure::system(EISDIR)},
      {"missing", Failure::system(ENOENT)},
      {"a/b", Failure::system(EINVAL)},
  };
  const int descriptors = test::openDescriptorCount();
  for (const auto& [name, failure] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf([&] { (void)root->readFile(name, 100); }), failure);
  }
  armed = fault::arm({.at = {Call::pread}, .error = EIO});
  EXPECT_EQ(failureOf([&] { (void)root->readFile("file", 1024 * KiB); }), Failure::system(EIO));
  armed.end();
  EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

// A file system may return less than asked anywhere in a file (FUSE,
// network mounts): only a read of 0 bytes is the end, and the limit holds
// over the whole file.
TEST_F(SafeFolderTest, ReadFileReadsPastShortReadsToTheEnd) {
  struct Case {
    std::int64_t size;
    std::size_t cap;
    std::optional<Failure> expected;
  };
  const Case cases[] = {
      {0, 1, std::nullopt},    {1024, 100, std::nullopt}, {1024, 32, std::nullopt},
      {1023, 1, std::nullopt}, {1025, 100, Failure::tooLarge(1025)}, {3000, 512, Failure::tooLarge(1536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, at most " + std::to_string(c.cap) + " per read");
    dir.writeSized("file", c.size);
    armed = fault::count({Call::pread});
    fault::shortenReads(c.cap);
    std::string bytes;
    EXPECT_EQ(failureOf([&] { bytes = root->readFile("file", 1024); }), c.expected);
    armed.end();
    if (!c.expected) {
      EXPECT_EQ(bytes, test::readFile(dir / "file"));
    }
  }
}

// The calls of one kind that `step` makes.
template <class Step>
std::uint64_t callsOf(Call call, Step step) {
  const fault::Armed counting = fault::count({call});
  step();
  return counting.calls();
}

TEST_F(SafeFolderTest, FlushesAreMadeWhereAsked) {
  using Flush = SafeFolder::Flush;
  dir.write("source", "contents");
  const FileDescriptor source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  struct Row {
    const char* what;
    Call call;
    std::uint64_t calls;
    std::function<void()> step;
  };
  const Row rows[] = {
      {"writeFile, none", Call::fdatasync, 0, [&] { root->writeFile("w0", "x"); }},
      {"writeFile, data", Call::fdatasync, 1, [&] { root->writeFile("w1", "x", Flush::data); }},
      {"writeFile, write-back", Call::syncFileRange, 1, [&] { root->writeFile("w2", "x", Flush::writeBack); }},
      {"cloneFile, none", Call::fdatasync, 0, [&] { (void)root->cloneFile(source.get(), "c0", 100); }},
      {"cloneFile, data", Call::fdatasync, 1, [&] { (void)root->cloneFile(source.get(), "c1", 100, Flush::data); }},
      {"cloneFile, write-back", Call::syncFileRange, 1,
       [&] { (void)root->cloneFile(source.get(), "c2", 100, Flush::writeBack); }},
      {"flushFile", Call::fdatasync, 1, [&] { root->flushFile("w0"); }},
      {"flush", Call::fsync, 1, [&] { root->flush(); }},
      {"folder durably, missing", Call::fsync, 1, [&] { (void)root->folder("made", SafeFolder::Create::durably); }},
      {"folder durably, existing", Call::fsync, 0, [&] { (void)root->folder("made", SafeFolder::Create::durably); }},
      {"createDirectory, three levels made", Call::fsync, 3, [&] { SafeFolder::createDirectory(dir.url("a/b/c")); }},
      {"createDirectory, existing", Call::fsync, 0, [&] { SafeFolder::createDirectory(dir.url("a/b/c")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(callsOf(row.call, row.step), row.calls);
  }
  EXPECT_EQ(test::readFile(dir / "c1"), "contents");
}

// A failed flush is the machine's, fails the operation and is never made
// again: after an EIO the kernel may have marked the pages clean, so a
// second flush that succeeds would prove nothing.
TEST_F(SafeFolderTest, AFailedFlushFailsTheOperationOnceAndForAll) {
  using Flush = SafeFolder::Flush;
  using Origin = Failure::Origin;
  dir.write("source", "contents");
  const FileDescriptor source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  struct Row {
    const char* what;
    Call call;
    int error;
    std::function<void()> step;
    const char* leftOver;  // what stays of the operation's entry, or null
  };
  const Row rows[] = {
      {"writeFile", Call::fdatasync, EIO, [&] { root->writeFile("w", "x", Flush::data); }, "w"},
      {"cloneFile", Call::fdatasync, ENOSPC, [&] { (void)root->cloneFile(source.get(), "c", 100, Flush::data); },
       nullptr},
      {"cloneFile, write-back", Call::syncFileRange, EIO,
       [&] { (void)root->cloneFile(source.get(), "c", 100, Flush::writeBack); }, nullptr},
      {"flushFile", Call::fdatasync, EIO, [&] { root->flushFile("source"); }, nullptr},
      {"flush", Call::fsync, EIO, [&] { root->flush(); }, nullptr},
      {"folder durably", Call::fsync, EIO, [&] { (void)root->folder("d", SafeFolder::Create::durably); }, "d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    armed = fault::arm({.at = {row.call}, .error = row.error});
    const std::optional<Failure> failure = failureOf(row.step);
    EXPECT_EQ(armed.calls(), 1u) << "flushed again";
    armed.end();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Failure::system(row.error, Origin::target));
    EXPECT_TRUE(failure->machineFault());
    if (!row.leftOver) {
      EXPECT_FALSE(fs::exists(dir / "c"));
    }
  }
  std::error_code ignored;
  fs::remove(dir / "w", ignored);
  armed = fault::arm({.at = {Call::fsync}});
  try {
    SafeFolder::createDirectory(dir.url("new/level"));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::io_error);
  }
  EXPECT_EQ(armed.calls(), 1u);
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
