// The host's staging folders in real temporary folders: a share's folder is
// fresh, private and held; a clean-up removes exactly the staging folders no
// share holds; and shares racing clean-ups in other processes never lose
// their folder.
#include "Host/LockedStagingFolders.hpp"

#include "SystemCalls/Syscalls.hpp"
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/FileManager.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Whether another open description of the folder gets the exclusive lock.
bool lockable(const fs::path& folder) {
  // A flock lock belongs to the open file description, so a fresh open competes with the holder
  // even inside the same process. That lets one test process play both sides.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened also counts as not lockable, so a false result means "held"
  // only where the folder is known to exist.
  if (fd < 0) return false;
  // Non-blocking, since waiting for a lock held by this same thread would hang the test. Closing
  // the descriptor gives the lock back, so asking leaves no trace.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

TEST(StagingFoldersTest, CreatesAFreshPrivateFolderHeldUntilReleased) {
  test::TempDir dir;
  host::LockedStagingFolders folders;
  // With the mask cleared, the mode seen below is the one the code asked for; a strict mask could
  // make a folder look private by accident. The mask belongs to the whole process, so it is
  // restored before the first assertion can leave the test.
  const mode_t mask = ::umask(0);
  auto first = folders.create(dir.url());
  auto second = folders.create(dir.url());
  ::umask(mask);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  const std::string name = first->url().lastPathComponent();
  EXPECT_EQ(uuid::parse(name), name) << "an upper-case UUID text";
  EXPECT_EQ(first->url(), dir.url(name));
  EXPECT_NE(second->url(), first->url());
  struct stat status {};
  // lstat, so that a link to a private folder would not pass for the folder itself.
  ASSERT_EQ(::lstat((dir / name).c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The wide mask also covers the set-id and sticky bits, so none of them may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.tree(name), std::vector<std::string>{});

  // Only first is released here; second keeps its own lock, so the change seen below comes from
  // letting go of this one folder.
  EXPECT_FALSE(lockable(dir / name));
  first.reset();
  EXPECT_TRUE(lockable(dir / name));
  EXPECT_TRUE(fs::is_directory(dir / name)) << "letting go removes nothing";
}

TEST(StagingFoldersTest, RemoveTakesTheHeldTreeWithoutFollowingLinksAndNothingSwappedIn) {
  test::TempDir dir;
  dir.write("outside/keep", "k");
  host::LockedStagingFolders folders;
  auto held = folders.create(dir.url());
  ASSERT_NE(held, nullptr);
  const std::string name = held->url().lastPathComponent();
  // The name holds a byte that is not UTF-8 and a literal "%2F". Removal has to work on raw names:
  // decoding it as a URL would look for a different path and leave the file behind.
  dir.write(name + "/0/a\xFF%2F.bin", "x");
  // Following this link would delete outside/keep, which the listing below still expects.
  fs::create_directory_symlink(dir / "outside", dir / name / "0/link");
  held->remove();
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"outside/", "outside/keep:1"}));
  held->remove();  // gone already: nothing else is touched

  auto swapped = folders.create(dir.url());
  ASSERT_NE(swapped, nullptr);
  const std::string other = swapped->url().lastPathComponent();
  // The held folder moves away and another takes its name. Removal has to recognise the folder it
  // holds, since going by the name would delete someone else's file.
  fs::rename(dir / other, dir / "moved");
  dir.write(other + "/someone else's", "s");
  swapped->remove();
  EXPECT_EQ(dir.tree(other), std::vector<std::string>{"someone else's:1"}) << "another folder under its name stays";
  EXPECT_TRUE(fs::is_directory(dir / "moved"));
}

TEST(StagingFoldersTest, NoFolderWhenTheTemporaryFolderCannotTakeOne) {
  struct Case {
    std::string name;
    std::string temporary;  // below the test's folder
    // Zero injects nothing: in those rows the path itself is the obstacle.
    int error = 0;          // injected from the first counted call on
    // Without a call named here, the error hits whichever counted call comes first.
    std::optional<sys::Call> only = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"missing", "missing"},
      {"a file", "file"},
      {"a link to a folder", "link"},
      {"the descriptor limit", "real", EMFILE},
      {"a full disk", "real", ENOSPC, sys::Call::mkdirat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("file", "x");
    dir.mkdir("real");
    fs::create_directory_symlink("real", dir / "link");
    host::LockedStagingFolders folders;
    sys::fault::Armed armed;
    if (c.error != 0) armed = sys::fault::arm({.at = {c.only}, .error = c.error, .persistent = true});
    auto held = folders.create(dir.url(c.temporary));
    // Ended before the checks, so that the listing of the folder does not run into the injected
    // error itself.
    armed.end();
    EXPECT_EQ(held, nullptr);
    // Nothing half-made may remain. An empty "real/" also shows that no folder was created through
    // the link.
    EXPECT_EQ(dir.tree(), (std::vector<std::string>{"file:1", "link -> real", "real/"}));
  }
}

TEST(StagingFoldersTest, RemovesOnlyStagingFoldersNoShareHolds) {
  test::TempDir dir;
  const std::string abandoned = "0B1C2D3E-4F50-4172-8394-A5B6C7D8E9F0";
  dir.write("tmp/" + abandoned + "/5e1c/song.mp3", "half a copy");
  // The link is made before its target exists, which a symbolic link allows; the next line creates
  // the folder it points to.
  fs::create_directory_symlink(dir / "outside", dir / "tmp" / abandoned / "out");
  dir.write("outside/mine", "the user's");
  dir.write("tmp/ShareSnapshots/5e1c/0/song.mp3", "a claimed copy");
  dir.write("tmp/0b1c2d3e-4f50-4172-8394-a5b6c7d8e9f0/x", "lower case: not ours");
  dir.write("tmp/0B1C2D3E-4F50-4172-8394-A5B6C7D8E9F00/x", "too long: not ours");
  dir.write("tmp/notes/x", "not ours");
  dir.write("tmp/1B1C2D3E-4F50-4172-8394-A5B6C7D8E9F0", "a file");
  fs::create_directory_symlink(dir / "outside", dir / "tmp/2B1C2D3E-4F50-4172-8394-A5B6C7D8E9F0");
  // Opening a FIFO for reading normally waits for a writer, so a clean-up that opened this entry
  // without care would hang here.
  ASSERT_EQ(::mkfifo((dir / "tmp/3B1C2D3E-4F50-4172-8394-A5B6C7D8E9F0").c_str(), 0600), 0);
  host::LockedStagingFolders folders;
  auto held = folders.create(dir.url("tmp"));
  ASSERT_NE(held, nullptr);
  const std::string heldName = held->url().lastPathComponent();
  dir.write("tmp/" + heldName + "/7a2b/clip.mp4", "a running share's");
  // Taken before the clean-up, so each lookalike above and the held folder with its clip must
  // survive unchanged.
  std::vector<std::string> expected = dir.tree("tmp");
  // The slash keeps the match to the abandoned folder and its contents; the name that is one digit
  // longer does not match and stays expected.
  std::erase_if(expected, [&](const std::string& entry) { return entry.starts_with(abandoned + "/"); });

  folders.removeAbandoned(dir.url("tmp"), {});

  EXPECT_EQ(dir.tree("tmp"), expected);
  EXPECT_EQ(dir.tree("outside"), std::vector<std::string>{"mine:10"});

  // Stopped before it starts, it removes nothing; released, the held folder
  // is the next clean-up's.
  held.reset();
  std::stop_source stop;
  // Requested before the call, so the result does not depend on timing. The held folder is free by
  // now, and only the stop keeps it in place.
  stop.request_stop();
  folders.removeAbandoned(dir.url("tmp"), stop.get_token());
  EXPECT_EQ(dir.tree("tmp"), expected);
  folders.removeAbandoned(dir.url("tmp"), {});
  EXPECT_FALSE(fs::exists(dir / "tmp" / heldName));
}

// Shares in several processes create, use, remove or abandon their folders
// while clean-ups in other processes run without pause. A share's folder must
// stay where it is, with what the share put in it, until the share removes
// it; every abandoned one is removed.
TEST(StagingFoldersTest, RacingCleanUpsNeverTakeAHeldFolder) {
  test::TempDir dir;
  const fs::path temporary = dir.mkdir("tmp");
  // Placed beside the temporary folder, not in it, so that the marker is neither in the way of the
  // clean-ups nor part of the final listing.
  const fs::path creatorsDone = dir / "creators-done";
  constexpr int creators = 4;
  constexpr int cleaners = 3;
  constexpr int sharesPerCreator = 400;
  test::StartLine start;
  std::vector<test::Child> children;
  for (int c = 0; c < creators; ++c) {
    children.push_back(test::spawn(
        [&, c] {
          host::LockedStagingFolders folders;
          // Seeded by the creator's number, so each creator draws its own sequence of pauses and
          // repeats it in every run.
          std::mt19937 random(static_cast<unsigned>(c));
          int lost = 0;
          int failed = 0;
          for (int share = 0; share < sharesPerCreator; ++share) {
            auto held = folders.create(Url::fileUrl(temporary.string(), true));
            if (!held) {
              // Counted apart from lost, and expected to be zero as well: a clean-up that comes
              // between the making of a folder and its locking must not make create fail.
              ++failed;
              continue;
            }
            const fs::path folder = held->url().path();
            struct stat made {};
            const int fd = ::open((folder / "staged").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const bool wrote = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fstat(fd, &made) == 0;
            if (fd >= 0) ::close(fd);
            // Up to 199 microseconds in which the clean-ups may find the folder in use.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            struct stat still {};
            // Comparing inode numbers also catches a file that was removed and made anew under the
            // same name, which a check for existence would miss.
            if (!wrote || ::lstat((folder / "staged").c_str(), &still) != 0 || still.st_ino != made.st_ino) ++lost;
            // Every third share lets go without removing: numbers 0, 3, up to 399, so 134 of the
            // 400 in each creator are left for the clean-ups.
            if (share % 3 != 0) held->remove();
          }
          return "lost " + std::to_string(lost) + ", failed " + std::to_string(failed);
        },
        &start));
  }
  for (int c = 0; c < cleaners; ++c) {
    children.push_back(test::spawn(
        [&] {
          host::LockedStagingFolders folders;
          int passes = 0;
          // The cleaners run until the marker appears, so it must be written after the creators
          // have ended and before the cleaners are waited for; otherwise the wait below runs into
          // its time limit.
          while (!fs::exists(creatorsDone)) {
            folders.removeAbandoned(Url::fileUrl(temporary.string(), true), {});
            ++passes;
          }
          return std::string(passes > 0 ? "cleaned" : "never cleaned");
        },
        &start));
  }
  start.release();
  for (int c = 0; c < creators; ++c) {
    const test::Ended ended = test::finish(children[c], std::chrono::seconds(50));
    EXPECT_TRUE(ended.exitedCleanly()) << ended.describe();
    EXPECT_EQ(ended.output, "lost 0, failed 0");
  }
  dir.write("creators-done", "");
  // The cleaners follow the creators in the list: children 0 to 3 create, 4 to 6 clean.
  for (int c = creators; c < creators + cleaners; ++c) {
    const test::Ended ended = test::finish(children[c], std::chrono::seconds(50));
    EXPECT_TRUE(ended.exitedCleanly()) << ended.describe();
    EXPECT_EQ(ended.output, "cleaned");
  }
  // A folder abandoned after the last pass of the cleaners may still be there. With all children
  // ended no lock is left, so this single pass must empty the folder.
  host::LockedStagingFolders().removeAbandoned(dir.url("tmp"), {});
  EXPECT_EQ(dir.tree("tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane
