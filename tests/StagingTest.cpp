/*
 * Drives stage() and stageWithReason(), which copy one source file into a fresh identifier-named
 * folder below a staging folder and return the item with the bytes it used. The tests work on real
 * files and read the result back through tree(), which lists a folder as "<id>/" and a file as
 * "<id>/<name>:<size>". System call failures are injected through sys::fault and last as long as
 * the Armed object is in force, so its scope or end() marks where normal behaviour resumes. After
 * a refusal the tests look for leftovers in the staging folder, and several compare the number of
 * open descriptors before and after.
 */
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Item = ShareInbox::Item;

class StagingTest : public ::testing::Test {
 protected:
  // Staging takes its limits from the inbox and its target from the call, so the root may name a
  // folder that does not exist. The small default of 10 bytes keeps the boundary cases short.
  static ShareInbox inbox(std::int64_t maxFileBytes = 10) {
    ShareInbox::Limits limits;
    limits.maxFileBytes = maxFileBytes;
    return ShareInbox(Url::fileUrl("/nonexistent/ShareInbox", true), std::nullopt, limits);
  }

  // The one folder made for a staged file, asserting its shape.
  std::string stagedId() const {
    // The first entry is the folder with a trailing "/", which is cut off to get the identifier.
    // If several files are staged, this gives the first one listed. An empty tree returns early,
    // because front() needs an element.
    const auto tree = tmp.tree("staging");
    EXPECT_FALSE(tree.empty());
    if (tree.empty()) return {};
    const std::string id = tree.front().substr(0, tree.front().size() - 1);
    EXPECT_TRUE(ShareInbox::isRequestId(id)) << id;
    return id;
  }

  test::TempDir tmp;
};

TEST_F(StagingTest, SizeIsTestedAgainstMaxFileBytesBeforeTheBudget) {
  // tooLarge still yields an item, which tells the user's side the name and size; nothing is an
  // empty optional.
  enum class Outcome { staged, tooLarge, nothing };
  struct Case {
    const char* what;
    std::int64_t size;
    std::int64_t budget;
    Outcome outcome;
  };
  // Both bounds are inclusive: 10 of 10 and 5 of 5 are staged. The third row fixes the order of
  // the tests: 11 bytes with no budget is tooLarge, where testing the budget first would give
  // nothing. A budget of -1 refuses even an empty file, since 0 is more than -1.
  const Case cases[] = {
      {"exactly maxFileBytes", 10, 100, Outcome::staged},
      {"one over maxFileBytes", 11, 100, Outcome::tooLarge},
      {"one over maxFileBytes with no budget", 11, 0, Outcome::tooLarge},
      {"empty file, no budget", 0, 0, Outcome::staged},
      {"one byte, no budget", 1, 0, Outcome::nothing},
      {"size equal to the budget", 5, 5, Outcome::staged},
      {"one over the budget", 6, 5, Outcome::nothing},
      {"negative budget", 0, -1, Outcome::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir place;
    place.writeSized("in/source", c.size);
    // Counted after the source is written and before staging, so a difference can come from
    // stage() alone.
    const int descriptors = test::openDescriptorCount();
    const auto staged = inbox().stage(place.fileUrl("in/source"), "f.bin", place.url("staging"), c.budget);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    if (c.outcome != Outcome::staged) {
      if (c.outcome == Outcome::tooLarge) {
        // The item carries the real size, 11, but the byte count is 0: a file that was not copied
        // uses up no budget.
        EXPECT_EQ(staged, (ShareInbox::Staged{Item::tooLarge("f.bin", c.size), 0}));
      } else {
        EXPECT_EQ(staged, std::nullopt);
      }
      // The size is judged before anything is made, so not even the staging folder appears.
      EXPECT_FALSE(fs::exists(place / "staging"));
      continue;
    }
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->bytes, c.size);
    const auto tree = place.tree("staging");
    // One entry for the fresh folder and one for the file in it; a third would be a leftover of
    // the copy.
    ASSERT_EQ(tree.size(), 2u);
    const std::string id = tree[0].substr(0, tree[0].size() - 1);
    EXPECT_TRUE(ShareInbox::isRequestId(id));
    EXPECT_EQ(tree[1], id + "/f.bin:" + std::to_string(c.size));
    EXPECT_EQ(staged->item, Item::file(place.url("staging").appending(id + "/f.bin", false)));
    EXPECT_EQ(test::readFile(place / ("staging/" + id + "/f.bin")), test::readFile(place / "in/source"));
  }
}

// A file of /proc reports 0 bytes and reads more: the copy stops at the
// smaller of the budget and maxFileBytes, whichever it is.
TEST_F(StagingTest, CopyIsBoundByTheSmallerOfBudgetAndMaxFileBytes) {
  // Its reported size of 0 passes the size test in each row, so the bound inside the copy is what
  // stops the first two.
  const Url source = Url::fileUrl("/proc/self/status");
  struct Case {
    const char* what;
    std::int64_t maxFileBytes;
    std::int64_t budget;
    bool staged;
  };
  const Case cases[] = {
      {"maxFileBytes is the smaller", 10, 1 << 20, false},
      {"the budget is the smaller", 1 << 20, 10, false},
      {"both above what it reads", 1 << 20, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir place;
    const auto staged = inbox(c.maxFileBytes).stage(source, "status", place.url("staging"), c.budget);
    ASSERT_EQ(staged.has_value(), c.staged);
    if (!staged) {
      // The copy is already under way when it exceeds its bound, so its folder has to be removed
      // again, not merely left unmade.
      EXPECT_TRUE(place.tree("staging").empty());
      continue;
    }
    // Shows that the source really holds more than the 10 bytes allowed in the refused rows, which
    // would otherwise prove nothing.
    EXPECT_GT(staged->bytes, 10);
    // The count has to come from what was copied; the size the source reports would give 0.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(staged->item.as<Item::File>()->url.path())), staged->bytes);
  }
}

// The staged copy's write-back starts as staging finishes, so the flush
// before its request is published finds it on the device already; staging
// itself waits for no flush. A failed start is the machine's, like a failed
// flush.
TEST_F(StagingTest, StagingStartsTheWriteBackOfTheCopy) {
  tmp.write("in/a.wav", "abc");
  {
    // count() watches the listed call without making it fail. The braces end this count before the
    // next one starts.
    const sys::fault::Armed counting = sys::fault::count({sys::Call::syncFileRange});
    ASSERT_TRUE(inbox().stage(tmp.fileUrl("in/a.wav"), "a.wav", tmp.url("staging"), 10));
    EXPECT_EQ(counting.calls(), 1u);
  }
  {
    const sys::fault::Armed counting = sys::fault::count({sys::Call::fsync});
    ASSERT_TRUE(inbox().stage(tmp.fileUrl("in/a.wav"), "a.wav", tmp.url("staging"), 10));
    EXPECT_EQ(counting.calls(), 0u);
  }
  // Clears the two copies staged above, so that an empty tree at the end speaks for the failed
  // attempt alone.
  fs::remove_all(tmp / "staging");
  tmp.mkdir("staging");
  // No error number is given, and the outcome below expects EIO.
  const sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::syncFileRange}});
  const ShareInbox::StageOutcome outcome =
      inbox().stageWithReason(tmp.fileUrl("in/a.wav"), "a.wav", tmp.url("staging"), 10);
  EXPECT_EQ(outcome.staged, std::nullopt);
  EXPECT_EQ(outcome.reason, ShareInbox::StageReason::machineFault);
  ASSERT_TRUE(outcome.fault);
  EXPECT_EQ(outcome.fault->error(), EIO);
  EXPECT_TRUE(tmp.tree("staging").empty());
}

// The stored name is the one safeFileName() gives, and the returned URL has to lead to that very
// file. The last row holds characters with a meaning in URLs, which must come back unchanged from
// path() and lastPathComponent().
TEST_F(StagingTest, DisplayNameBecomesASafeFileName) {
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {"a/b:c", "a-b-c"},
      {"", "shared-file"},
      {"...hidden", "hidden"},
      {"bad\xFF name.mp3", "bad\uFFFD name.mp3"},
      {"with space?#%.wav", "with space?#%.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir place;
    place.write("source", "abc");
    const auto staged = inbox().stage(place.fileUrl("source"), c.name, place.url("staging"), 100);
    ASSERT_TRUE(staged);
    const auto tree = place.tree("staging");
    ASSERT_EQ(tree.size(), 2u);
    const std::string id = tree[0].substr(0, tree[0].size() - 1);
    EXPECT_EQ(tree[1], id + "/" + c.stored + ":3");
    const auto* file = staged->item.as<Item::File>();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->url.path(), (place / "staging" / id / c.stored).string());
    EXPECT_EQ(file->url.lastPathComponent(), c.stored);
  }
}

// The name in the item is cleaned although no file is made under it: ".a/b" loses its dot and its
// slash becomes "-", giving "a-b".
TEST_F(StagingTest, TooLargeCarriesTheSafeName) {
  tmp.writeSized("source", 11);
  EXPECT_EQ(inbox().stage(tmp.fileUrl("source"), ".a/b", tmp.url("staging"), 100),
            (ShareInbox::Staged{Item::tooLarge("a-b", 11), 0}));
}

// The name of the copy need not be unique, because a fresh folder keeps equal names apart.
TEST_F(StagingTest, SameNameTwiceGivesTwoFolders) {
  tmp.write("source", "abc");
  const auto first = inbox().stage(tmp.fileUrl("source"), "clip.mov", tmp.url("staging"), 100);
  const auto second = inbox().stage(tmp.fileUrl("source"), "clip.mov", tmp.url("staging"), 100);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->item, second->item);
  const auto tree = tmp.tree("staging");
  ASSERT_EQ(tree.size(), 4u);
  // A folder entry ends in "/", so appending the file name gives the full entry that follows it.
  EXPECT_EQ(tree[1], tree[0] + "clip.mov:3");
  EXPECT_EQ(tree[3], tree[2] + "clip.mov:3");
}

// Opening a FIFO that has no writer blocks unless the caller asks otherwise, so a change in how
// sources are opened may make this test hang instead of fail.
TEST_F(StagingTest, SourcesThatAreNoRegularFilesGiveNothingAndCreateNothing) {
  tmp.mkdir("in/folder");
  ASSERT_EQ(::mkfifo((tmp / "in/fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "in/nowhere", tmp / "in/dangling");
  for (const char* source : {"in/folder", "in/fifo", "in/missing", "in/dangling"}) {
    SCOPED_TRACE(source);
    const int descriptors = test::openDescriptorCount();
    EXPECT_EQ(inbox().stage(tmp.fileUrl(source), "x", tmp.url("staging"), 100), std::nullopt);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    EXPECT_FALSE(fs::exists(tmp / "staging"));
  }
}

TEST_F(StagingTest, MissingStagingFolderIsCreatedWithItsParents) {
  tmp.write("source", "abc");
  const auto staged = inbox().stage(tmp.fileUrl("source"), "a.mp3", tmp.url("deep/er/staging"), 100);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->bytes, 3);
  EXPECT_TRUE(fs::is_directory(tmp / "deep/er/staging"));
  EXPECT_EQ(tmp.tree("deep/er/staging").size(), 2u);
}

// The copy holds the 5 bytes of the target and takes the display name, not the name of the link or
// its target. The link itself stays in place.
TEST_F(StagingTest, SymbolicLinkAsSourceIsFollowed) {
  tmp.write("in/target.mp3", "music");
  fs::create_symlink(tmp / "in/target.mp3", tmp / "in/link.mp3");
  const auto staged = inbox().stage(tmp.fileUrl("in/link.mp3"), "song.mp3", tmp.url("staging"), 100);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->bytes, 5);
  const std::string id = stagedId();
  EXPECT_EQ(tmp.tree("staging"), (std::vector<std::string>{id + "/", id + "/song.mp3:5"}));
  EXPECT_TRUE(fs::is_symlink(tmp / "in/link.mp3"));
}

TEST_F(StagingTest, FailuresAfterTheSizeTestGiveNothing) {
  tmp.write("source", "abc");
  {
    SCOPED_TRACE("staging folder is a file");
    tmp.write("blocked", "x");
    const int descriptors = test::openDescriptorCount();
    EXPECT_EQ(inbox().stage(tmp.fileUrl("source"), "a", tmp.url("blocked"), 100), std::nullopt);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
  }
  {
    // A link is followed as a source but refused as the staging folder: following it would put the
    // copy into "real".
    SCOPED_TRACE("staging folder is a link");
    tmp.mkdir("real");
    fs::create_directory_symlink(tmp / "real", tmp / "linked");
    EXPECT_EQ(inbox().stage(tmp.fileUrl("source"), "a", tmp.url("linked"), 100), std::nullopt);
    EXPECT_TRUE(tmp.tree("real").empty());
  }
  {
    SCOPED_TRACE("copy fails: nothing of it stays");
    sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::clone}, .error = EIO});
    const int descriptors = test::openDescriptorCount();
    EXPECT_EQ(inbox().stage(tmp.fileUrl("source"), "a", tmp.url("staging"), 100), std::nullopt);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    // Proves that the planned failure was reached; without this the test could pass for another
    // reason.
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    // Lists the contents of the staging folder, which may itself remain; what must be gone is the
    // copy and its fresh folder.
    EXPECT_EQ(tmp.tree("staging"), std::vector<std::string>{});
  }
}

// For the share extension, a failure of the machine is no attachment that
// gives nothing: stageWithReason() says which it was, after removing what it
// made, and gives what stage() gives.
TEST_F(StagingTest, StageWithReasonTellsTheMachinesFaultsFromTheItemsOwn) {
  tmp.write("source", "abc");
  namespace fault = sys::fault;
  using fault::named;
  using sys::Call;
  using Reason = ShareInbox::StageReason;
  struct Case {
    fault::Plan plan;
    Reason reason;
  };
  // Matches the opening of the source by name. It serves as the point of failure in some plans
  // and, in another, as the event after which a later call fails.
  const fault::Point source{Call::open, named("source")};
  // An "after" point picks out one call among several of the same kind: openat fails once mkdirat
  // has run, so the fresh folder exists and must be removed, and fstat fails once the source is
  // open. Errors on the source are blamed on the item, even EIO, while a full disk, a spent quota
  // or a lack of descriptors counts as the machine's.
  const std::vector<Case> cases = {
      {{.at = {Call::clone}, .error = ENOSPC}, Reason::machineFault},
      // The fresh <id> folder, and opening it.
      {{.at = {Call::mkdirat}, .error = EDQUOT}, Reason::machineFault},
      {{.at = {Call::openat}, .after = fault::Point{Call::mkdirat}, .error = EMFILE}, Reason::machineFault},
      {{.at = source, .error = ENOENT}, Reason::sourceFailed},
      {{.at = source, .error = EACCES}, Reason::sourceFailed},
      {{.at = {Call::fstat}, .after = source, .error = EIO}, Reason::sourceFailed},
      // The staging folder refuses the copy's name.
      {{.at = {Call::openat, named("a")}, .error = ENAMETOOLONG}, Reason::stagingRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fault::describe(c.plan));
    fault::Armed armed = fault::arm(c.plan);
    const ShareInbox::StageOutcome outcome =
        inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("staging"), 100);
    EXPECT_EQ(armed.failures(), 1u);
    // Ends the plan before the checks, so that listing the folder runs without it.
    armed.end();
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.staged, std::nullopt);
    if (c.reason == Reason::machineFault) {
      // The fault keeps the error number and the text SafeFolder gives for it. For other reasons
      // it has to be absent.
      EXPECT_EQ(outcome.fault, ShareInbox::MachineFault(c.plan.error, SafeFolder::Failure::system(c.plan.error).what()));
    } else {
      EXPECT_EQ(outcome.fault, std::nullopt);
    }
    EXPECT_EQ(tmp.tree("staging"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("no memory");
    const fault::Armed armed = fault::arm({.at = {Call::clone}, .error = ENOMEM});
    const ShareInbox::StageOutcome outcome =
        inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("staging"), 100);
    EXPECT_EQ(outcome.reason, Reason::machineFault);
    ASSERT_TRUE(outcome.fault);
    EXPECT_EQ(outcome.fault->error(), ENOMEM);
  }
  {
    SCOPED_TRACE("a staging folder that cannot be made");
    tmp.write("blocked", "x");
    // The parent is a regular file, so making the folder fails with ENOTDIR. That is a machine
    // fault, whereas the link in the next block is stagingRefused.
    const ShareInbox::StageOutcome outcome =
        inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("blocked/staging"), 100);
    EXPECT_EQ(outcome.reason, Reason::machineFault);
    ASSERT_TRUE(outcome.fault);
    EXPECT_EQ(outcome.fault->error(), ENOTDIR);
  }
  {
    SCOPED_TRACE("a staging folder that is a link");
    tmp.mkdir("real");
    fs::create_directory_symlink(tmp / "real", tmp / "linked");
    EXPECT_EQ(inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("linked"), 100).reason,
              Reason::stagingRefused);
    EXPECT_TRUE(tmp.tree("real").empty());
  }
  // Without a fault: what stage() gives.
  const ShareInbox::StageOutcome staged = inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("staging"), 100);
  EXPECT_EQ(staged.reason, Reason::staged);
  ASSERT_TRUE(staged.staged);
  EXPECT_EQ(staged.staged->bytes, 3);
  // With a limit of 2 the source of 3 bytes is tooLarge and has an item. Below, the limit is 10
  // but the budget 2, so the reason is overBudget and there is no item; stage() gives just an
  // empty optional there.
  const ShareInbox::StageOutcome tooLarge = inbox(2).stageWithReason(tmp.fileUrl("source"), "a", tmp.url("staging"), 100);
  EXPECT_EQ(tooLarge.reason, Reason::tooLarge);
  EXPECT_EQ(tooLarge.staged, (ShareInbox::Staged{Item::tooLarge("a", 3), 0}));
  const ShareInbox::StageOutcome overBudget = inbox().stageWithReason(tmp.fileUrl("source"), "a", tmp.url("staging"), 2);
  EXPECT_EQ(overBudget.reason, Reason::overBudget);
  EXPECT_EQ(overBudget.staged, std::nullopt);
}

}  // namespace
}  // namespace orvane
