// The sweep: which entries expire, judged by creation time, and what it
// never touches.
#include "support/InboxFolder.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::requestId;

// Creation time of `relative` in `dir`, as the sweep measures it.
double createdAt(const test::TempDir& dir, const fs::path& relative) {
  // The entry is looked up by name in its parent folder, which also works for links and FIFOs.
  // Create::no keeps the measurement from making the folder it looks in.
  const std::optional<double> created =
      SafeFolder::open(dir.url(relative.parent_path().string()), SafeFolder::Create::no)->creationDate(relative.filename().string());
  EXPECT_TRUE(created.has_value()) << relative;
  // Returns a number even after the failed expectation, since a function with a result cannot use
  // ASSERT.
  return created.value_or(0);
}

// Looks at the entry itself and does not follow it, so a link whose target is gone still counts as
// present.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class SweepTest : public test::InboxTest {
 protected:
  // An inbox with its record, its three state folders and a snapshots folder.
  void makeInbox() const {
    writeRecord(test::recordJson(test::epochA));
    for (const char* state : {"writing", "pending", "claimed"}) dir.mkdir(std::string("ShareInbox/") + state);
    dir.mkdir("ShareSnapshots");
  }
};

TEST(SweepAgeTest, RemovesEntriesCreatedMoreThanMaxAgeBeforeNow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string entry;  // below the test folder
    const char* kind;
    double age;  // now - creation time; NaN passes NaN as now
    bool removed;
  };
  const std::string id(requestId);
  // Ages are in seconds, and the comparison is strict: an entry of exactly 86400, one day, stays,
  // and half a second more removes it. A creation time in the future (-1e6) or a NaN as the
  // current time removes nothing. Hidden files, links, FIFOs and names that are no identifiers
  // expire like requests.
  const Case cases[] = {
      {"ShareInbox/writing/" + id, "folder", 86400, false},
      {"ShareInbox/writing/" + id, "folder", 86400.5, true},
      {"ShareInbox/pending/" + id, "folder", 86400, false},
      {"ShareInbox/pending/" + id, "folder", 86400.5, true},
      {"ShareInbox/claimed/" + id, "folder", 86400, false},
      {"ShareInbox/claimed/" + id, "folder", 86400.5, true},
      {"ShareSnapshots/" + id, "folder", 86400, false},
      {"ShareSnapshots/" + id, "folder", 86400.5, true},
      {"ShareInbox/pending/" + id, "folder", 0, false},
      {"ShareInbox/pending/" + id, "folder", -1e6, false},
      {"ShareInbox/pending/" + id, "folder", nan, false},
      {"ShareInbox/pending/not-a-request", "file", 86400.5, true},
      {"ShareInbox/pending/.hidden", "file", 86400.5, true},
      {"ShareInbox/claimed/link", "link", 86400.5, true},
      {"ShareSnapshots/fifo", "fifo", 86400.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.kind + " " + std::to_string(c.age));
    test::TempDir dir;
    const ShareInbox box(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
    for (const char* state : {"writing", "pending", "claimed"}) dir.mkdir(std::string("ShareInbox/") + state);
    dir.mkdir("ShareSnapshots");
    // The link row points to this folder. Removing the expired link must not reach through it and
    // delete this file.
    dir.write("target/kept", "x");
    const std::string kind = c.kind;
    if (kind == "folder") {
      dir.write(c.entry + "/files/0/a", "abc");
    } else if (kind == "file") {
      dir.write(c.entry, "abc");
    } else if (kind == "link") {
      fs::create_directory_symlink(dir / "target", dir / c.entry);
    } else {
      ASSERT_EQ(::mkfifo((dir / c.entry).c_str(), 0600), 0);
    }
    // A creation time cannot be set at will, so the test reads the real one and shifts the sweep's
    // idea of now.
    const double created = createdAt(dir, c.entry);

    box.sweep(std::isnan(c.age) ? nan : created + c.age);

    EXPECT_EQ(present(dir / c.entry), !c.removed);
    EXPECT_EQ(test::readFile(dir / "target/kept"), "x");
    // Expiry applies to entries inside these folders; the folders stay even when their last entry
    // goes.
    for (const char* folder : {"ShareInbox/writing", "ShareInbox/pending", "ShareInbox/claimed", "ShareSnapshots"}) {
      EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
    }
  }
}

TEST_F(SweepTest, NeverTouchesTheRootsOwnEntries) {
  makeInbox();
  dir.write("ShareInbox/account.0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "{}");
  dir.write("ShareInbox/other", "x");
  dir.write("ShareInbox/pending/" + std::string(requestId) + "/request.json", "{}");

  // With an infinite current time no entry is too young, so whatever survives does so because of
  // where it lies, not its age.
  inbox.sweep(std::numeric_limits<double>::infinity());

  EXPECT_EQ(tree("ShareInbox"),
            (std::vector<std::string>{"account.0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0:2",
                                      "account:" + std::to_string(test::recordJson(test::epochA).size()), "claimed/",
                                      "other:1", "pending/", "writing/"}));
}

// A fault of the machine reading the time never destroys a fresh request;
// a sweep that can read it later removes the entry once it is old.
TEST_F(SweepTest, EntryWhoseCreationTimeCannotBeReadStays) {
  const std::string request = "ShareInbox/pending/" + std::string(requestId);
  for (int error : {EIO, ENOMEM, EINTR, EACCES}) {
    SCOPED_TRACE(SafeFolder::Failure::system(error).what());
    // Written anew for each error, because the second sweep of the round before removed it.
    dir.write(request + "/request.json", "{}");
    const double created = createdAt(dir, request);
    {
      // The plan is tied to the request's own name, and the braces lift it before the second
      // sweep.
      const sys::fault::Armed armed =
          sys::fault::arm({.at = {sys::Call::statx, sys::fault::named(std::string(requestId))}, .error = error});
      // Twice the maximum age after creation: the entry would surely expire if its time could be
      // read, so the failed reading alone keeps it.
      inbox.sweep(created + 2 * ShareInbox::maxAge);
      EXPECT_EQ(armed.failures(), 1u);
    }
    EXPECT_TRUE(present(dir / request)) << "the request was destroyed";
    inbox.sweep(created + 2 * ShareInbox::maxAge);
    EXPECT_FALSE(present(dir / request));
  }
}

TEST_F(SweepTest, RequestAgeCountsFromItsCreationNotItsMove) {
  // Written 25 hours ago, published an hour ago: a rename keeps the birth time.
  const std::string id(requestId);
  dir.write("ShareInbox/writing/" + id + "/request.json", "{}");
  dir.mkdir("ShareInbox/pending");
  const double created = createdAt(dir, "ShareInbox/writing/" + id);
  fs::rename(dir / "ShareInbox/writing" / id, dir / "ShareInbox/pending" / id);

  // 90000 seconds are 25 hours, one hour beyond the limit. The creation time was read before the
  // rename, so the request expires only if the move did not give it a new one.
  inbox.sweep(created + 90000);

  EXPECT_TRUE(tree("ShareInbox/pending").empty());
}

// A missing inbox root must not end the sweep before it gets to the snapshots. The snapshots
// folder itself stays, empty.
TEST_F(SweepTest, SweepsSnapshotsWithoutAnInboxRoot) {
  dir.write("ShareSnapshots/" + std::string(requestId) + "/0/a", "abc");
  const double created = createdAt(dir, "ShareSnapshots/" + std::string(requestId));

  inbox.sweep(created + 86400.5);

  EXPECT_FALSE(present(root()));
  EXPECT_TRUE(fs::is_directory(snapshots()));
  EXPECT_TRUE(tree("ShareSnapshots").empty());
}

// Sweeps first with nothing there and then with just the record: missing state and snapshots
// folders are skipped, not made, so the record remains the single entry.
TEST_F(SweepTest, CreatesNothing) {
  inbox.sweep(test::baseTime);
  EXPECT_TRUE(tree("").empty());
  writeRecord(test::recordJson(test::epochA));
  inbox.sweep(test::baseTime);
  EXPECT_EQ(tree("ShareInbox").size(), 1u);
  EXPECT_FALSE(present(snapshots()));
}

}  // namespace
}  // namespace orvane
