/*
 * Checks how FileManager turns a data home, a home, a temp folder and a uid into a container URL
 * and a private temporary folder for a program. Most tests build that environment by hand and
 * point it into a fresh temp directory; two set real process variables, which the whole test
 * process shares, and unset them at the end. Results are judged twice: by the returned URL, which
 * is absent on refusal, and by what is then on disk, read through entryAt and the directory's
 * tree. The refusal cases matter most: a level that is a link, a file or someone else's folder
 * must yield no URL.
 */
#include <OrvaneShareKit/FileManager.hpp>

#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

const std::string kGroup = "org.example.Group";

// The uid is the real one of the process, so folders the tests create normally pass an ownership
// check; a test that wants a mismatch overwrites it afterwards.
FileManager::Environment environment(std::string xdgDataHome, std::string home, std::string tmpDir = {}) {
  FileManager::Environment env;
  env.xdgDataHome = std::move(xdgDataHome);
  env.home = std::move(home);
  env.tmpDir = std::move(tmpDir);
  env.uid = ::getuid();
  return env;
}

// Mode bits and owner of the entry itself (a link is not followed).
struct Entry {
  bool isDirectory = false;
  mode_t mode = 0;
  uid_t owner = 0;
};
// A path that cannot be examined gives a default Entry with mode 0, so a comparison with 0700
// fails for a missing folder too. The mask 07777 keeps the set-id and sticky bits, so equality
// with 0700 also requires those to be clear.
Entry entryAt(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {S_ISDIR(status.st_mode), status.st_mode & 07777, status.st_uid};
}

TEST(FileManagerTest, ContainerUrlFollowsTheXdgRule) {
  struct Case {
    std::string xdgDataHome;
    std::string home;
    std::optional<std::string> text;
  };
  // An absolute data home wins, and a trailing slash is not doubled. An empty or relative one is
  // ignored in favour of .local/share below the home: "relative/data" with "/home/u/" gives
  // /home/u/.local/share. If the home is not absolute either there is no container, and "~" counts
  // as such since it is not expanded.
  const Case cases[] = {
      {"/data", "/home/u", "file:///data/org.example.Group/"},
      {"/data/", "", "file:///data/org.example.Group/"},
      {"", "/home/u", "file:///home/u/.local/share/org.example.Group/"},
      {"relative/data", "/home/u/", "file:///home/u/.local/share/org.example.Group/"},
      {"/my data", "", "file:///my%20data/org.example.Group/"},
      {"", "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
      {"", "~", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdgDataHome + " | " + c.home);
    const auto url = FileManager(environment(c.xdgDataHome, c.home)).containerUrl(kGroup);
    ASSERT_EQ(url.has_value(), c.text.has_value());
    if (url) {
      EXPECT_EQ(url->absoluteString(), *c.text);
    }
  }
}

TEST(FileManagerTest, ProcessEnvironmentReadsTheProcess) {
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  ::setenv("TMPDIR", "/tmpdir", 1);
  const auto env = FileManager::processEnvironment();
  EXPECT_EQ(env.xdgDataHome, "/xdg");
  EXPECT_EQ(env.tmpDir, "/tmpdir");
  EXPECT_EQ(env.home, std::getenv("HOME") ? std::getenv("HOME") : "");
  EXPECT_EQ(env.uid, ::getuid());
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
}

// The default file manager holds no state of its own: each call sees the
// environment as it is then.
TEST(FileManagerTest, DefaultManagerReadsTheEnvironmentWhenAsked) {
  // Two values in one process: a result cached on the first pass would still name /first on the
  // second and fail.
  for (const char* dataHome : {"/first", "/second"}) {
    ::setenv("XDG_DATA_HOME", dataHome, 1);
    const auto container = FileManager::defaultManager().containerUrl(kGroup);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->path(), std::string(dataHome) + "/" + kGroup);
  }
  ::unsetenv("XDG_DATA_HOME");
}

class FileManagerTemporaryDirectoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The per-user folder's name when there is no container, for example org.example.Group-1000 for
  // uid 1000.
  const std::string privateName = kGroup + "-" + std::to_string(::getuid());
};

// Every level made is 0700, even under a umask that leaves everything open.
TEST_F(FileManagerTemporaryDirectoryTest, InTheContainerIsCreatedPrivate) {
  const FileManager manager(environment((dir / "data").string(), "/nonexistent"));
  // With a umask of 0 nothing is masked off, so the modes below are the ones the manager itself
  // sets. The old mask is put back before the first ASSERT, which could leave the test early and
  // let the open mask leak into later tests.
  const mode_t previous = ::umask(0);
  const auto url = manager.temporaryDirectory(kGroup, "prog");
  ::umask(previous);
  ASSERT_TRUE(url);
  EXPECT_EQ(entryAt(dir / "data").mode, 0700u);
  EXPECT_EQ(entryAt(dir / "data" / kGroup).mode, 0700u);
  EXPECT_EQ(url->path(), (dir / "data" / kGroup / "tmp/prog").string());
  EXPECT_EQ(url->absoluteString().back(), '/');
  EXPECT_THAT(dir.tree(), ElementsAre("data/", "data/org.example.Group/", "data/org.example.Group/tmp/",
                                      "data/org.example.Group/tmp/prog/"));
  EXPECT_EQ(entryAt(dir / "data" / kGroup / "tmp").mode, 0700u);
  EXPECT_EQ(entryAt(dir / "data" / kGroup / "tmp/prog").mode, 0700u);
  // A second call finds every level in place and must accept them and give the same URL.
  EXPECT_EQ(manager.temporaryDirectory(kGroup, "prog"), url);
}

TEST_F(FileManagerTemporaryDirectoryTest, WithoutAContainerIsAPerUserFolderInTmpDir) {
  const FileManager manager(environment("", "", dir.path().string()));
  const auto url = manager.temporaryDirectory(kGroup, "prog");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), (dir / privateName / "prog").string());
  EXPECT_THAT(dir.tree(), ElementsAre(privateName + "/", privateName + "/prog/"));
  EXPECT_EQ(entryAt(dir / privateName).mode, 0700u);
  EXPECT_EQ(entryAt(dir / privateName / "prog").mode, 0700u);
}

// A level of an older install that others may write is the user's own: it
// is tightened and used.
TEST_F(FileManagerTemporaryDirectoryTest, AnOwnLevelOthersMayWriteIsTightened) {
  const fs::path userLevel = dir.mkdir(privateName);
  // Set explicitly because a mode given at creation would be cut down by the umask.
  ASSERT_EQ(::chmod(userLevel.c_str(), 0777), 0);
  const auto url = FileManager(environment("", "", dir.path().string())).temporaryDirectory(kGroup, "prog");
  ASSERT_TRUE(url);
  EXPECT_EQ(entryAt(userLevel).mode, 0700u);
}

TEST_F(FileManagerTemporaryDirectoryTest, RelativeTmpDirFallsBackToTmp) {
  // This test works in the real /tmp, so the process id in the group name keeps simultaneous runs
  // apart.
  const std::string group = "org.example.Test-" + std::to_string(::getpid());
  const FileManager manager(environment("", "", "relative"));
  const auto url = manager.temporaryDirectory(group, "prog");
  const fs::path expected = fs::path("/tmp") / (group + "-" + std::to_string(::getuid()));
  std::error_code ignored;
  // Looked up and removed before any assertion, so that a failing test leaves nothing behind in
  // /tmp.
  const bool made = fs::is_directory(expected / "prog", ignored);
  fs::remove_all(expected, ignored);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), (expected / "prog").string());
  EXPECT_TRUE(made);
}

TEST_F(FileManagerTemporaryDirectoryTest, RefusesLinksFilesAndBadNamesAtThePrivateLevels) {
  struct Case {
    std::string name;
    std::string prepare;  // what is put in the way, relative to the temp dir
    bool link;
    std::string programName;
  };
  const std::string prog = privateName + "/prog";
  const Case cases[] = {
      {"user level is a link", privateName, true, "prog"},
      {"program level is a link", prog, true, "prog"},
      {"user level is a file", privateName, false, "prog"},
      {"program level is a file", prog, false, "prog"},
      {"empty program name", "", false, ""},
      {"program name with a slash", "", false, "a/b"},
      {"program name ..", "", false, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path target = tmp.mkdir("target");
    if (!c.prepare.empty()) {
      // For the program-level cases this makes the user level a real folder, so only the last
      // level is at fault; for the user-level cases the parent is the temp directory itself.
      fs::create_directories((tmp / c.prepare).parent_path());
      if (c.link) {
        fs::create_directory_symlink(target, tmp / c.prepare);
      } else {
        tmp.write(c.prepare, "x");
      }
    }
    const auto before = tmp.tree();
    EXPECT_FALSE(FileManager(environment("", "", tmp.path().string())).temporaryDirectory(kGroup, c.programName));
    if (c.programName == "prog") {
      EXPECT_EQ(tmp.tree(), before);  // nothing made through the link or beside the file
    } else {
      // A bad program name is refused before anything is made: not even the user level appears.
      EXPECT_THAT(tmp.tree(), ElementsAre("target/"));
    }
  }
}

TEST_F(FileManagerTemporaryDirectoryTest, RefusesALinkAtTheContainerTmpLevelButFollowsOneAbove) {
  const fs::path real = dir.mkdir("real");
  fs::create_directory_symlink(real, dir / "data");
  const FileManager manager(environment((dir / "data").string(), ""));
  const auto url = manager.temporaryDirectory(kGroup, "prog");
  ASSERT_TRUE(url);
  EXPECT_TRUE(fs::is_directory(real / kGroup / "tmp/prog"));

  // The container from the first call stays; only its tmp level is swapped for a link, which must
  // be refused although the link at data was followed.
  fs::remove_all(real / kGroup / "tmp");
  fs::create_directory_symlink(dir.mkdir("elsewhere"), real / kGroup / "tmp");
  EXPECT_FALSE(manager.temporaryDirectory(kGroup, "prog"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(FileManagerTemporaryDirectoryTest, RefusesAFolderOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path userLevel = dir.mkdir(privateName);
  ::chmod(userLevel.c_str(), 0700);
  // The mode is already 0700, so the owner is the only ground left for refusing.
  ASSERT_EQ(::chown(userLevel.c_str(), 65534, 65534), 0);  // nobody
  EXPECT_FALSE(FileManager(environment("", "", dir.path().string())).temporaryDirectory(kGroup, "prog"));
  EXPECT_THAT(dir.tree(), ElementsAre(privateName + "/"));
}

TEST_F(FileManagerTemporaryDirectoryTest, RefusesAFolderNotOwnedByTheEnvironmentsUser) {
  // Needs no root: whatever this process creates belongs to its own uid, which is not the one the
  // environment names.
  auto env = environment("", "", dir.path().string());
  env.uid = ::getuid() + 1;
  EXPECT_FALSE(FileManager(env).temporaryDirectory(kGroup, "prog"));
}

TEST_F(FileManagerTemporaryDirectoryTest, AbsentWhenALevelCannotBeMade) {
  // The temp folder itself is not created when missing; the empty tree checked further down
  // confirms it.
  EXPECT_FALSE(FileManager(environment("", "", (dir / "missing").string())).temporaryDirectory(kGroup, "prog"));
  std::optional<Url> url;
  {
    // The first level made below the folder.
    const sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::mkdirat}, .error = EACCES});
    url = FileManager(environment("", "", dir.path().string())).temporaryDirectory(kGroup, "prog");
    // One injected failure shows that the absent URL comes from the failed mkdirat and not from an
    // earlier refusal.
    EXPECT_EQ(armed.failures(), 1u);
  }
  EXPECT_FALSE(url);
  EXPECT_TRUE(dir.tree().empty());
  // A container that cannot be created: a file is in its way.
  dir.write("file", "x");
  // The container has a URL here but cannot be made, and the result is absent rather than a folder
  // elsewhere.
  EXPECT_FALSE(FileManager(environment((dir / "file").string(), "")).temporaryDirectory(kGroup, "prog"));
}

}  // namespace
}  // namespace orvane
