// Claiming and discarding: where each kind of refusal leaves the request, the
// file budget, and the copies a delivered request points at.
#include "support/InboxFolder.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::baseTime;
using test::epochA;
using test::epochB;
using test::InboxFolder;
using test::manifestJson;
using test::recordJson;
using test::requestId;
using Reason = ShareInbox::ClaimReason;

// Drives the inbox's claim and discard calls against real temporary folders and judges them by
// what is left on disk. A test lays out an account record and a request byte for byte, makes the
// call, then compares the listings of the pending, claimed and snapshot folders, and of folders
// outside the inbox, with what it expects. In the table tests each row builds its own InboxFolder,
// so no row sees another's files. Listings and descriptor counts that serve as a baseline must be
// taken after the setup and before the call.
const std::string id(requestId);
// The same identifier with its hex letters raised to upper case; it differs from id only in case,
// so a refusal of it can only come from a check of the spelling.
const std::string upperId = [] {
  std::string upper(requestId);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  return upper;
}();

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as present. A plain exists() on the path would report such a leftover as removed.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// One "file" item per entry of `values`, comma-separated.
std::string fileItems(const std::vector<std::string>& values) {
  // The values go into the JSON unescaped, so they must hold no quote or backslash. The comma is
  // put before each value except the first: "0/a" and "1/a" give {"file":"0/a"},{"file":"1/a"}.
  std::string out;
  for (const std::string& value : values) out += (out.empty() ? "" : ",") + std::string("{\"file\":\"") + value + "\"}";
  return out;
}

// The sizes of the delivered files, in order.
std::vector<std::int64_t> deliveredSizes(const ShareInbox::Request& request) {
  // Sizes are read from the disk at the delivered URLs, not from the request, so a delivered item
  // whose copy is missing makes file_size throw and fails the test. Texts and links are skipped.
  std::vector<std::int64_t> sizes;
  for (const ShareInbox::Item& item : request.items) {
    if (const auto* file = item.as<ShareInbox::Item::File>()) {
      sizes.push_back(static_cast<std::int64_t>(fs::file_size(file->url.path())));
    }
  }
  return sizes;
}

TEST(ClaimOutcomeTest, WhereEachEndLeavesTheRequest) {
  // Untouched means the pending listing is identical afterwards; destroyed means the request is
  // gone and nothing is returned; delivered means it is gone from pending and a request is
  // returned.
  enum class Ends { untouched, destroyed, delivered };
  struct Case {
    const char* name;
    std::function<void(const InboxFolder&)> setup;  // after the record (epochA, "K") is written
    // The identifier handed to the claim, which need not be the one the setup placed.
    std::string id;
    std::string epoch;
    double now;
    Ends ends;
    bool claimedCreated;                  // for untouched requests: whether "claimed" appeared
    // Compared as an ordered listing in which folders end in a slash and files carry their size,
    // so "/0/a:3" is a file of 3 bytes.
    std::vector<std::string> snapshots;   // what <snapshots> holds afterwards
    Reason reason;
  };
  // Descriptors of the request folders a case holds locked as a running
  // claim does; closed after the case.
  std::vector<int> locks;
  // A flock lock belongs to one opening of the folder, so a claim that opens the folder again
  // conflicts with it even inside this same process. The descriptor is stored before the lock is
  // tried, so it gets closed even if locking fails.
  auto lockClaimed = [&locks](const InboxFolder& f) {
    const int fd = ::open((f.root() / "claimed" / id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    locks.push_back(fd);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  };
  // Every ordered comparison with NaN is false, so an age check that only looks for "too old" or
  // "too far ahead" would let it through; the row that uses it demands a refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string a(epochA);
  // Builds a setup step that captures its arguments by value, since it runs long after this call
  // has returned. The manifest prints the time with 17 significant digits, so a creation time just
  // 0.001 s beyond the age limit survives the trip through JSON.
  auto text = [](double created, std::string epoch = std::string(epochA)) {
    return [=](const InboxFolder& f) { f.placeTextRequest(requestId, created, epoch); };
  };
  const std::vector<std::string> none;
  const std::vector<std::string> delivered = {id + "/", id + "/0/", id + "/0/a:3"};
  const Case cases[] = {
      // Steps 1-7: the request stays where it is.
      {"upper-case identifier",
       [](const InboxFolder& f) {
         f.placeTextRequest();
         // Both spellings are placed, so the refusal cannot be put down to a missing folder.
         f.placeTextRequest(upperId);
       },
       upperId, a, baseTime, Ends::untouched, false, none, Reason::notRequestId},
      {"empty epoch",
       [](const InboxFolder& f) {
         // Record, request and caller all carry the same empty epoch, so a mere comparison would
         // succeed; only a check for emptiness refuses this.
         f.writeRecord(R"({"epoch":""})");
         f.placeTextRequest(requestId, baseTime, "");
       },
       id, "", baseTime, Ends::untouched, false, none, Reason::emptyEpoch},
      {"caller epoch is not the record's", text(baseTime), id, std::string(epochB), baseTime, Ends::untouched, false,
       none, Reason::epochMismatch},
      {"no record",
       [](const InboxFolder& f) {
         // The loop has already written a record for each row, so this row has to take it away
         // again.
         fs::remove(f.root() / "account");
         f.placeTextRequest();
       },
       id, a, baseTime, Ends::untouched, false, none, Reason::noAccount},
      {"record of 1025 bytes",
       [](const InboxFolder& f) {
         std::string padded = recordJson(epochA);
         // Spaces after the opening brace keep the JSON valid. The bare record is 48 bytes, so 977
         // spaces bring it to 1025, and its size is the only thing left to refuse.
         padded.insert(1, 1025 - padded.size(), ' ');
         f.writeRecord(padded);
         f.placeTextRequest();
       },
       id, a, baseTime, Ends::untouched, false, none, Reason::noAccount},
      {"record is a symbolic link",
       [](const InboxFolder& f) {
         // The link's target is a well-formed record with the right epoch, so reading through the
         // link would succeed; the refusal must come from the link itself.
         f.dir.write("record", recordJson(epochA, "K"));
         fs::remove(f.root() / "account");
         fs::create_symlink(f.dir / "record", f.root() / "account");
         f.placeTextRequest();
       },
       id, a, baseTime, Ends::untouched, false, none, Reason::noAccount},
      {"no such request",
       [](const InboxFolder& f) { f.placeTextRequest(test::otherRequestId); },
       id, a, baseTime, Ends::untouched, true, none, Reason::absent},
      {"no pending folder", [](const InboxFolder&) {}, id, a, baseTime, Ends::untouched, false, none, Reason::absent},
      {"held by a running claim",
       [&](const InboxFolder& f) {
         // The request stands only in "claimed", as it does in the middle of another claim;
         // nothing is placed in "pending".
         f.placeRequest("claimed", id, manifestJson(baseTime, epochA, R"({"text":"x"})"));
         lockClaimed(f);
       },
       id, a, baseTime, Ends::untouched, true, none, Reason::held},
      // Given back: the snapshots folder cannot take copies.
      {"snapshots folder is a file",
       [](const InboxFolder& f) {
         f.placeTextRequest();
         f.dir.write("ShareSnapshots", "");
       },
       id, a, baseTime, Ends::untouched, true, none, Reason::snapshotsNotPrivate},
      // Steps 8-13: the request is destroyed, no snapshot is made.
      {"request of another epoch", text(baseTime, std::string(epochB)), id, a, baseTime, Ends::destroyed, true, none, Reason::otherEpoch},
      {"request of the empty epoch", text(baseTime, ""), id, a, baseTime, Ends::destroyed, true, none, Reason::otherEpoch},
      {"older than 86400 s", text(baseTime - 86400.001), id, a, baseTime, Ends::destroyed, true, none, Reason::expired},
      {"more than 60 s ahead", text(baseTime + 61), id, a, baseTime, Ends::destroyed, true, none, Reason::expired},
      {"now is NaN", text(baseTime), id, a, nan, Ends::destroyed, true, none, Reason::expired},
      {"pending entry is a file",
       [](const InboxFolder& f) { f.dir.write("ShareInbox/pending/" + id, manifestJson(baseTime, epochA, "")); },
       id, a, baseTime, Ends::destroyed, true, none, Reason::malformed},
      {"pending entry is a link to a request",
       [](const InboxFolder& f) {
         // A complete, valid request stands behind the link. It must be neither delivered nor
         // deleted, which the comparison of "elsewhere" after the claim checks.
         f.dir.write("elsewhere/request.json", manifestJson(baseTime, epochA, R"({"text":"x"})"));
         // No request is placed in this row, so the parent folder of the link must be made by
         // hand.
         f.dir.mkdir("ShareInbox/pending");
         fs::create_directory_symlink(f.dir / "elsewhere", f.root() / "pending" / id);
       },
       id, a, baseTime, Ends::destroyed, true, none, Reason::malformed},
      {"no manifest", [](const InboxFolder& f) { f.dir.write("ShareInbox/pending/" + id + "/files/0/a", "abc"); }, id,
       a, baseTime, Ends::destroyed, true, none, Reason::malformed},
      {"manifest of version 3",
       [](const InboxFolder& f) {
         std::string manifest = manifestJson(baseTime, epochA, R"({"text":"x"})");
         // The first "4" in the text is the version digit, because the version comes before the
         // creation time and the epoch in the manifest.
         manifest.replace(manifest.find("4"), 1, "3");
         f.placeRequest("pending", id, manifest);
       },
       id, a, baseTime, Ends::destroyed, true, none, Reason::malformed},
      {"snapshot folder exists",
       [](const InboxFolder& f) {
         f.placeTextRequest();
         // The older snapshot must survive as it was: the row expects "old" with its 4 bytes, so a
         // refused claim may not clean up a folder it did not make.
         f.dir.write("ShareSnapshots/" + id + "/old", "keep");
       },
       id, a, baseTime, Ends::destroyed, true, {id + "/", id + "/old:4"}, Reason::snapshotExists},
      // Step 15: nothing accepted, the snapshot goes again.
      {"only file missing",
       [](const InboxFolder& f) {
         f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"})));
         // The item folder exists but is empty, so just the file itself is missing, and no other
         // item is there to keep the request alive.
         f.dir.mkdir("ShareInbox/pending/" + id + "/files/0");
       },
       id, a, baseTime, Ends::destroyed, true, none, Reason::nothingLeft},
      // Step 17: delivered.
      {"exactly 86400 s old", text(baseTime - 86400), id, a, baseTime, Ends::delivered, true, {id + "/"}, Reason::delivered},
      {"exactly 60 s ahead", text(baseTime + 60), id, a, baseTime, Ends::delivered, true, {id + "/"}, Reason::delivered},
      {"with a file",
       [](const InboxFolder& f) {
         f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"})), {{"0/a", 3}});
       },
       id, a, baseTime, Ends::delivered, true, delivered, Reason::delivered},
      // Texts and links beside entries the kit never writes there: all of
      // it goes, nothing through the link.
      {"texts beside a file, a folder and a link to outside",
       [](const InboxFolder& f) {
         f.placeTextRequest();
         const std::string request = "ShareInbox/pending/" + id;
         f.dir.write(request + "/extra", "x");
         f.dir.write(request + "/files/0/a", "abc");
         // The target is created only after the setup, by the marker file, so the link dangles at
         // this point and leads to a real folder by the time of the claim.
         fs::create_directory_symlink(f.dir / "elsewhere", f.dir / (request + "/out"));
       },
       id, a, baseTime, Ends::delivered, true, {id + "/"}, Reason::delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    // Written before the setup runs, so that a row can replace or remove the record.
    f.writeRecord(recordJson(epochA, "K"));
    c.setup(f);
    // Gives the folder behind the links some content, so a deletion that followed a link would
    // show up as a changed listing.
    f.dir.write("elsewhere/marker", "m");
    const auto pendingBefore = f.tree("ShareInbox/pending");
    const auto elsewhereBefore = f.tree("elsewhere");
    const auto claimedBefore = f.tree("ShareInbox/claimed");
    // Counted after the setup, so a descriptor that a row holds for its lock is part of both
    // counts.
    const int descriptors = test::openDescriptorCount();

    const ShareInbox::ClaimOutcome outcome = f.inbox.claimWithReason(c.id, c.epoch, c.now);
    const std::optional<ShareInbox::Request>& result = outcome.request;

    // Holds for each row, so refusals at any step must close whatever folders and files they
    // opened.
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    EXPECT_EQ(result.has_value(), c.ends == Ends::delivered);
    EXPECT_EQ(outcome.reason, c.reason) << ShareInbox::describe(outcome.reason);
    if (ShareInbox::isRequestId(c.id)) {
      // The flag must agree with the disk: a request waits if it stands in "pending" or, as when
      // another claim holds it, in "claimed".
      EXPECT_EQ(outcome.stillWaits, present(f.root() / "pending" / c.id) || present(f.root() / "claimed" / c.id));
    } else {
      // False even though the upper-case row does leave a folder of that name in "pending"; a
      // malformed identifier never counts as a waiting request.
      EXPECT_FALSE(outcome.stillWaits);
    }
    if (c.ends == Ends::untouched) {
      EXPECT_EQ(f.tree("ShareInbox/pending"), pendingBefore);
    } else {
      EXPECT_FALSE(present(f.root() / "pending" / id));
    }
    // Checked for all rows. It shows how far a refusal got: without a "pending" folder "claimed"
    // is not made, while a missing request in an existing "pending" is noticed only after
    // "claimed" was made.
    EXPECT_EQ(present(f.root() / "claimed"), c.claimedCreated);
    if (c.reason == Reason::held) {
      // The running claim owns this folder, so its contents must be exactly as before. In the
      // other rows nothing may be left in "claimed", whether the request was given back, destroyed
      // or delivered.
      EXPECT_EQ(f.tree("ShareInbox/claimed"), claimedBefore);
    } else {
      EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
    }
    EXPECT_EQ(f.tree("ShareSnapshots"), c.snapshots);
    EXPECT_EQ(f.tree("elsewhere"), elsewhereBefore);
    if (result) {
      EXPECT_EQ(result->id, c.id);
      EXPECT_FALSE(result->items.empty());
    }
    // Closing the descriptor releases the lock. The list is then cleared, because the next row may
    // get the same descriptor numbers for other files and would close those.
    for (int fd : locks) ::close(fd);
    locks.clear();
  }
}

class ClaimTest : public test::InboxTest {
 protected:
  // Only the fixture's own folder gets this record; a test that builds further InboxFolder objects
  // has to write one into each.
  void SetUp() override { writeRecord(recordJson(epochA, "K")); }
};

TEST_F(ClaimTest, SecondClaimOfTheSameRequestFindsNothing) {
  placeTextRequest();
  const std::optional<ShareInbox::Request> first = inbox.claim(id, epochA, baseTime);
  ASSERT_TRUE(first.has_value());
  // Compares the identifier, the creation time and the items in one go, so the time must come back
  // from the manifest exactly.
  EXPECT_EQ(*first, (ShareInbox::Request{id, baseTime, {ShareInbox::Item::text("hello")}}));
  EXPECT_EQ(inbox.claim(id, epochA, baseTime), std::nullopt);
  EXPECT_TRUE(tree("ShareInbox/pending").empty());
  EXPECT_TRUE(tree("ShareInbox/claimed").empty());
}

TEST_F(ClaimTest, ClaimWithAnotherEpochLeavesTheRequestForTheRightOne) {
  placeTextRequest();
  // A wrong epoch from the caller leaves the request alone, unlike a request whose own epoch
  // differs from the record's, which is destroyed. The second claim below proves that it is still
  // whole.
  EXPECT_EQ(inbox.claim(id, epochB, baseTime), std::nullopt);
  EXPECT_TRUE(present(root() / "pending" / id));
  EXPECT_TRUE(inbox.claim(id, epochA, baseTime).has_value());
}

TEST_F(ClaimTest, EpochsCompareUnderCanonicalEquivalence) {
  // The record and the caller use the single code point U+00E9, the request an "e" followed by the
  // combining accent U+0301. The bytes differ but the text is canonically equal, so a byte
  // comparison would wrongly destroy the request.
  writeRecord(recordJson("caf\xC3\xA9", "K"));
  placeTextRequest(requestId, baseTime, "cafe\xCC\x81");
  EXPECT_TRUE(inbox.claim(id, "caf\xC3\xA9", baseTime).has_value());
}

TEST_F(ClaimTest, FileBudgetAndFileLimit) {
  struct Case {
    const char* name;
    std::int64_t maxTotalBytes;
    std::int64_t maxFileBytes;
    std::vector<std::int64_t> sizes;  // files 0/f .. n/f
    // Sizes of the copies expected, in manifest order. A skipped file uses up no budget: with 40,
    // 70 and 60 in 100, 40 + 70 is too much, but 40 + 60 fits exactly.
    std::vector<std::int64_t> delivered;
  };
  const Case cases[] = {
      {"60 + 60 in 100", 100, 1000, {60, 60}, {60}},
      {"50 + 50 in 100", 100, 1000, {50, 50}, {50, 50}},
      {"the whole budget, then an empty file", 100, 1000, {100, 0}, {100, 0}},
      {"a file that does not fit is skipped", 100, 1000, {40, 70, 60}, {40, 60}},
      {"one byte over the file limit", 1000, 10, {11, 10}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    std::vector<std::string> values;
    std::vector<std::pair<std::string, std::int64_t>> files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      values.push_back(std::to_string(i) + "/f");
      // The same path goes into the manifest and onto the disk, "0/f" for the first size, so each
      // item finds its file.
      files.emplace_back(values.back(), c.sizes[i]);
    }
    f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems(values)), files);
    ShareInbox::Limits limits;
    limits.maxTotalBytes = c.maxTotalBytes;
    limits.maxFileBytes = c.maxFileBytes;

    const std::optional<ShareInbox::Request> result = f.withLimits(limits).claim(id, epochA, baseTime);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(deliveredSizes(*result), c.delivered);
    // The budget is checked before an item folder is made: none stays empty.
    int itemFolders = 0;
    // The listing is relative to the request's snapshot folder and leaves that folder out, so the
    // entries ending in a slash are item folders, one for each delivered file.
    for (const std::string& entry : f.tree("ShareSnapshots/" + id)) itemFolders += entry.ends_with("/") ? 1 : 0;
    EXPECT_EQ(itemFolders, static_cast<int>(c.delivered.size()));
  }
}

// Each row spoils one step of the path to the stored file. A text item next to it keeps the
// request deliverable, so the test can tell a dropped item from a refused request.
TEST_F(ClaimTest, RestorerDropsWhatItCannotCopySafely) {
  struct Case {
    const char* name;
    std::function<void(const InboxFolder&)> place;  // below pending/<id>/files
  };
  const std::string files = "ShareInbox/pending/" + id + "/files/";
  const Case cases[] = {
      {"file is a symbolic link",
       [&](const InboxFolder& f) {
         // The target is a readable file, so following the link would deliver its contents; the
         // same goes for the two rows with linked folders.
         f.dir.write("outside/secret", "secret");
         f.dir.mkdir(files + "0");
         fs::create_symlink(f.dir / "outside/secret", f.dir / (files + "0/a"));
       }},
      {"item folder is a symbolic link",
       [&](const InboxFolder& f) {
         f.dir.write("outside/a", "secret");
         f.dir.mkdir(files);
         fs::create_directory_symlink(f.dir / "outside", f.dir / (files + "0"));
       }},
      {"\"files\" is a symbolic link",
       [&](const InboxFolder& f) {
         f.dir.write("outside/0/a", "secret");
         // The name "files" is still free here, because the request was placed without any stored
         // files.
         fs::create_directory_symlink(f.dir / "outside", f.dir / ("ShareInbox/pending/" + id + "/files"));
       }},
      {"file is a FIFO",
       [&](const InboxFolder& f) {
         f.dir.mkdir(files + "0");
         // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever
         // does here, so a claim that opened it that way would hang instead of failing.
         ASSERT_EQ(::mkfifo((f.dir / (files + "0/a")).c_str(), 0600), 0);
       }},
      {"file is a folder", [&](const InboxFolder& f) { f.dir.mkdir(files + "0/a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    // The text comes after the bad file, which shows that the claim goes on with the remaining
    // items.
    f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"}) + R"(,{"text":"t"})"));
    c.place(f);
    const auto outside = f.tree("outside");

    const std::optional<ShareInbox::Request> result = f.inbox.claim(id, epochA, baseTime);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->items, std::vector<ShareInbox::Item>{ShareInbox::Item::text("t")});
    // Only the request's own folder may remain: no item folder and no partial copy of the dropped
    // file.
    EXPECT_EQ(f.tree("ShareSnapshots"), (std::vector<std::string>{id + "/"}));
    EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
    EXPECT_EQ(f.tree("outside"), outside);
  }
}

TEST_F(ClaimTest, TwoItemsNamingOneFileGiveOneCopy) {
  placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a", "0/a", "1/a"})),
               {{"0/a", 3}, {"1/a", 4}});
  const std::optional<ShareInbox::Request> result = inbox.claim(id, epochA, baseTime);
  ASSERT_TRUE(result.has_value());
  // Three items but two files: the repeated "0/a" is delivered once, and "1/a" after it still
  // arrives.
  EXPECT_EQ(deliveredSizes(*result), (std::vector<std::int64_t>{3, 4}));
}

TEST_F(ClaimTest, DeliveredFilesAreRegularCopiesAtTheirSnapshotPath) {
  // Space, "#", "%20" and "?" all have a meaning in URLs. The name must come back literally, so
  // "%20" may not turn into a space and nothing may be cut off at "#" or "?".
  const std::string name = "my file #1 %20?.txt";
  placeRequest("pending", id,
               manifestJson(baseTime, epochA,
                            R"({"text":"t"},{"url":"https://example.org/a"},)" + fileItems({"2/" + name})),
               {{"2/" + name, 4096}});
  // Read before the claim, because a delivered request is removed from "pending" together with its
  // files.
  const std::string source = test::readFile(root() / "pending" / id / "files/2" / name);

  const std::optional<ShareInbox::Request> result = inbox.claim(id, epochA, baseTime);

  ASSERT_TRUE(result.has_value());
  // Stops the test here on a wrong count, since the lines below index the items directly.
  ASSERT_EQ(result->items.size(), 3u);
  EXPECT_EQ(result->items[0], ShareInbox::Item::text("t"));
  EXPECT_EQ(result->items[1], ShareInbox::Item::url(*Url::parse("https://example.org/a")));
  const auto* file = result->items[2].as<ShareInbox::Item::File>();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->url, inbox.snapshots().appending(id + "/2/" + name, false));
  // The URL, turned back into a path, must name the very file on disk, with the special characters
  // intact.
  EXPECT_EQ(file->url.path(), (snapshots() / id / "2" / name).string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file->url.path())));
  EXPECT_EQ(test::readFile(file->url.path()), source);
  EXPECT_TRUE(tree("ShareInbox/claimed").empty());
}

TEST_F(ClaimTest, WrittenRequestIsDelivered) {
  dir.writeSized("outside/song.mp3", 1000);
  // The ticket carries the record's epoch into the written request; without a match the claim
  // below would destroy it.
  const ShareInbox::Ticket ticket = inbox.ticket();
  ASSERT_EQ(ticket.epoch, epochA);
  const std::string written = inbox.write(
      {ShareInbox::Item::text("note"), ShareInbox::Item::file(dir.fileUrl("outside/song.mp3"))}, ticket, baseTime);

  const std::optional<ShareInbox::Request> result = inbox.claim(written, epochA, baseTime + 1);

  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->items.size(), 2u);
  // The file was the second item written, so it lies in folder "1" under its original name, and
  // the snapshot keeps that layout.
  EXPECT_EQ(result->items[1], ShareInbox::Item::file(inbox.snapshots().appending(written + "/1/song.mp3", false)));
  EXPECT_EQ(test::readFile(snapshots() / written / "1/song.mp3"), test::readFile(dir / "outside/song.mp3"));
  EXPECT_TRUE(tree("ShareInbox/pending").empty());
  EXPECT_TRUE(tree("ShareInbox/claimed").empty());
}

// A failure of the machine says nothing about the request: the claim
// removes what it copied and puts the request back into "pending", where a
// later claim delivers it whole. A read error of the store's own data (the
// manifest, a stored file) is the machine's too, and so is a signal: the
// next read would have worked. (A stored file that is not there as a file
// drops only its item: RestorerDropsWhatItCannotCopySafely.)
TEST_F(ClaimTest, MachineFaultPutsTheRequestBack) {
  namespace fault = sys::fault;
  using fault::named;
  using fault::Point;
  using sys::Call;
  struct Case {
    fault::Plan plan;
    bool givenBack;
  };
  const std::string request(id);
  std::vector<Case> cases = {
      // Making the snapshot request folder, then its item folder.
      {{.at = {Call::mkdirat, named(request)}, .error = ENOSPC}, true},
      {{.at = {Call::mkdirat, named("0")}, .error = EDQUOT}, true},
      {{.at = {Call::mkdirat, named("0")}, .error = EACCES}, true},
      {{.at = {Call::clone}, .error = ENOSPC}, true},
      // Opening the claimed request; opening the snapshot request folder
      // (made just before) for its first file.
      {{.at = {Call::openat, named(request)}, .error = EMFILE}, true},
      {{.at = {Call::openat, named(request)}, .after = Point{Call::mkdirat, named(request)}, .error = ENFILE}, true},
      // Measuring the stored file.
      {{.at = {Call::fstat}, .after = Point{Call::openat, named("a")}, .error = ENOMEM}, true},
      {{.at = {Call::fstat}, .after = Point{Call::openat, named("a")}, .error = EIO}, true},
      // A transient read error of the manifest, of opening the stored file.
      {{.at = {Call::pread}, .after = Point{Call::openat, named("request.json")}, .error = EIO}, true},
      {{.at = {Call::openat, named("request.json")}, .error = EIO}, true},
      {{.at = {Call::openat, named("a")}, .error = EIO}, true},
      {{.at = {Call::openat, named("files")}, .error = EIO}, true},
      // A signal: opening the copy's target, making and opening the snapshot
      // request folder.
      {{.at = {Call::openat, named("a")}, .after = Point{Call::mkdirat, named("0")}, .error = EINTR}, true},
      {{.at = {Call::mkdirat, named(request)}, .error = EINTR}, true},
      {{.at = {Call::openat, named(request)}, .after = Point{Call::mkdirat, named(request)}, .error = EINTR}, true},
  };
  // The kernel's byte copy runs only where the file system cannot clone.
  bool byteCopy = false;
  {
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"})), {{"0/a", 3}});
    const fault::Armed counting = fault::count({Call::copyFileRange});
    EXPECT_TRUE(f.inbox.claim(id, epochA, baseTime).has_value());
    byteCopy = counting.calls() > 0;
  }
  if (byteCopy) cases.push_back({{.at = {Call::copyFileRange}, .error = ENOSPC}, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(fault::describe(c.plan));
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeRequest("pending", id, manifestJson(baseTime, epochA, R"({"text":"hello"},{"file":"0/a"})"), {{"0/a", 3}});
    f.dir.mkdir("ShareInbox/claimed");
    f.dir.mkdir("ShareSnapshots");
    const auto pendingBefore = f.tree("ShareInbox/pending");
    const int descriptors = test::openDescriptorCount();
    fault::Armed armed = fault::arm(c.plan);
    const ShareInbox::ClaimOutcome outcome = f.inbox.claimWithReason(id, epochA, baseTime);
    const std::optional<ShareInbox::Request>& result = outcome.request;
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
    if (c.givenBack) {
      EXPECT_EQ(outcome, (ShareInbox::ClaimOutcome{std::nullopt, Reason::givenBack, true}));
      EXPECT_EQ(f.tree("ShareInbox/pending"), pendingBefore);
      EXPECT_TRUE(f.tree("ShareSnapshots").empty());
      const std::optional<ShareInbox::Request> again = f.inbox.claim(id, epochA, baseTime);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(deliveredSizes(*again), std::vector<std::int64_t>{3});
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->items, std::vector<ShareInbox::Item>{ShareInbox::Item::text("hello")});
      EXPECT_TRUE(f.tree("ShareInbox/pending").empty());
    }
  }
  if (!byteCopy) GTEST_SKIP() << "the copy_file_range row: the test folder's file system clones";
}

// A request goes back to "pending" only once its snapshot folder is
// verifiably gone: a statx that fails otherwise than with ENOENT says nothing,
// and a request beside its own snapshot folder would be destroyed by the next
// claim. Here the machine fails during the copy, the emptied item folder
// cannot be removed, and every statx of the snapshot folder fails.
TEST_F(ClaimTest, ASnapshotFolderThatCannotBeExaminedIsNeverTakenForGone) {
  namespace fault = sys::fault;
  using sys::Call;
  const std::string request(id);
  for (int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(SafeFolder::Failure::system(error).what());
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"})), {{"0/a", 3}});
    f.dir.mkdir("ShareSnapshots");
    {
      const fault::Armed armed = fault::armAll({
          {.at = {Call::clone}, .error = ENOSPC},
          {.at = {Call::unlinkat, fault::named("0")}, .after = fault::Point{Call::clone}, .persistent = true},
          {.at = {Call::statx, fault::named(request)}, .after = fault::Point{Call::clone}, .error = error,
           .persistent = true},
      });
      EXPECT_EQ(f.inbox.claim(id, epochA, baseTime), std::nullopt);
    }
    ASSERT_TRUE(present(f.snapshots() / id)) << "the fixture needs the snapshot folder to stay";
    EXPECT_FALSE(present(f.root() / "pending" / id)) << "the request went back beside its snapshot folder";
  }
}

// Copies go only into snapshots private to the caller; anything else gives
// the request back. A folder of the caller's that others may write is
// tightened first; group write is fine only for the caller's user-private group.
TEST_F(ClaimTest, SnapshotsFolderMustBePrivateToTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot give a folder to another user";
  constexpr uid_t other = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool delivered;
    mode_t modeAfter;
  };
  const Case cases[] = {
      {"another user's, open to all", other, other, 0777, false, 0777},
      {"another user's, private to it", other, other, 0700, false, 0700},
      {"the caller's, open to all", 0, 0, 0777, true, 0700},
      {"the caller's, writable by another group", 0, other, 0770, true, 0700},
      {"the caller's, writable by its primary group", 0, 0, 0770, true, 0770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeTextRequest();
    const fs::path snapshots = f.dir.mkdir("ShareSnapshots");
    ASSERT_EQ(::chown(snapshots.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(snapshots.c_str(), c.mode), 0);
    const std::optional<ShareInbox::Request> result = f.inbox.claim(id, epochA, baseTime);
    EXPECT_EQ(result.has_value(), c.delivered);
    EXPECT_EQ(present(f.root() / "pending" / id), !c.delivered);
    EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
    EXPECT_EQ(f.tree("ShareSnapshots").empty(), !c.delivered);
    struct stat status {};
    ASSERT_EQ(::stat(snapshots.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.modeAfter);
  }
  {
    // Where users share one primary group ("users" here), its write bit lets
    // the others swap the copies: such a folder is tightened too.
    SCOPED_TRACE("the caller's, writable by a primary group that others share");
    constexpr gid_t shared = 100;
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeTextRequest();
    const fs::path snapshots = f.dir.mkdir("ShareSnapshots");
    ASSERT_EQ(::chown(snapshots.c_str(), 0, shared), 0);
    ASSERT_EQ(::chmod(snapshots.c_str(), 0770), 0);
    ASSERT_EQ(::setegid(shared), 0);
    const std::optional<ShareInbox::Request> result = f.inbox.claim(id, epochA, baseTime);
    ASSERT_EQ(::setegid(0), 0);
    EXPECT_TRUE(result.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(snapshots.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
  {
    SCOPED_TRACE("a link to a folder");
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeTextRequest();
    f.dir.mkdir("elsewhere");
    fs::create_directory_symlink(f.dir / "elsewhere", f.dir / "ShareSnapshots");
    EXPECT_EQ(f.inbox.claim(id, epochA, baseTime), std::nullopt);
    EXPECT_TRUE(present(f.root() / "pending" / id));
    EXPECT_TRUE(f.tree("elsewhere").empty());
  }
}

// Another process holding the folder at `path` locked, as a running claim
// holds its request, until release().
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      char byte;
      if (::write(ready[1], &locked, 1) == 1) (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 'n';
    locked_ = ::read(ready[0], &locked, 1) == 1 && locked == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const noexcept { return locked_; }
  void release() noexcept {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// A request found in "claimed" was left there by a claim that ended before
// it finished; no running claim holds it, so the next claim of its
// identifier takes it over and runs the whole claim on it, after removing
// the snapshot folder the ended claim may have begun.
TEST_F(ClaimTest, ATakeoverRunsTheClaimOnWhatAnEndedClaimLeft) {
  struct Case {
    const char* name;
    std::function<void(const InboxFolder&)> setup;  // after the request is placed in "claimed"
    double created;
    Reason reason;
  };
  const Case cases[] = {
      {"left in claimed", [](const InboxFolder&) {}, baseTime, Reason::delivered},
      {"beside the snapshot folder it had begun",
       [](const InboxFolder& f) { f.dir.write("ShareSnapshots/" + id + "/0/a", "a"); }, baseTime, Reason::delivered},
      {"with the checks of a claim", [](const InboxFolder&) {}, baseTime - 2 * ShareInbox::maxAge, Reason::expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeRequest("claimed", id, manifestJson(c.created, epochA, fileItems({"0/a"})), {{"0/a", 3}});
    f.dir.mkdir("ShareInbox/pending");
    c.setup(f);
    const ShareInbox::ClaimOutcome outcome = f.inbox.claimWithReason(id, epochA, baseTime);
    EXPECT_EQ(outcome.reason, c.reason) << ShareInbox::describe(outcome.reason);
    EXPECT_FALSE(outcome.stillWaits);
    EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
    if (c.reason == Reason::delivered) {
      ASSERT_TRUE(outcome.request);
      EXPECT_EQ(deliveredSizes(*outcome.request), std::vector<std::int64_t>{3});
      EXPECT_EQ(f.tree("ShareSnapshots"), (std::vector<std::string>{id + "/", id + "/0/", id + "/0/a:3"}));
    }
  }
}

// A request held by a running claim, in another process, is that claim's:
// another claim, a discard, a sweep and closing the account leave it; once
// its holder ends, a claim takes it over and the removals take it.
TEST_F(ClaimTest, WhatARunningClaimHoldsNothingElseTakes) {
  struct Case {
    const char* name;
    const char* state;
    std::function<void(const ShareInbox&)> act;
    bool removes;  // once no one holds the request
  };
  const Case cases[] = {
      {"claim in pending", "pending", [](const ShareInbox& i) { (void)i.claim(id, epochA, baseTime); }, true},
      {"claim in claimed", "claimed", [](const ShareInbox& i) { (void)i.claim(id, epochA, baseTime); }, true},
      {"discard in pending", "pending", [](const ShareInbox& i) { i.discard(id); }, true},
      {"discard in claimed", "claimed", [](const ShareInbox& i) { i.discard(id); }, true},
      {"sweep in pending", "pending", [](const ShareInbox& i) { i.sweep(clock::now() + 3 * ShareInbox::maxAge); }, true},
      {"sweep in claimed", "claimed", [](const ShareInbox& i) { i.sweep(clock::now() + 3 * ShareInbox::maxAge); }, true},
      {"account closed", "pending", [](const ShareInbox& i) { i.accountClosed(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFolder f;
    f.writeRecord(recordJson(epochA, "K"));
    f.placeRequest(c.state, id, manifestJson(baseTime, epochA, fileItems({"0/a"})), {{"0/a", 3}});
    f.dir.mkdir("ShareInbox/pending");
    f.dir.mkdir("ShareInbox/claimed");
    const std::string request = std::string("ShareInbox/") + c.state;
    const auto before = f.tree(request);
    LockHolder holder(f.root() / c.state / id);
    ASSERT_TRUE(holder.locked());
    if (std::string_view(c.name).starts_with("claim")) {
      EXPECT_EQ(f.inbox.claimWithReason(id, epochA, baseTime),
                (ShareInbox::ClaimOutcome{std::nullopt, Reason::held, true}));
    } else {
      c.act(f.inbox);
    }
    EXPECT_EQ(f.tree(request), before);
    EXPECT_TRUE(f.tree("ShareSnapshots").empty());
    holder.release();
    c.act(f.inbox);
    EXPECT_FALSE(present(f.root() / "pending" / id));
    EXPECT_FALSE(present(f.root() / "claimed" / id));
    EXPECT_TRUE(f.tree("ShareInbox/claimed").empty());
  }
}

// A removal cut short leaves its request renamed aside: the sweep finishes
// it at once, whatever its age, unless the removal still runs (holds it).
TEST_F(ClaimTest, TheSweepFinishesRemovalsCutShort) {
  placeRequest("claimed", "removing.1", "{}", {{"0/a", 3}});
  placeRequest("pending", "removing.2", "{}");
  placeRequest("claimed", "removing.3", "{}");
  dir.write("ShareInbox/pending/removing.4", "");
  LockHolder running(root() / "claimed" / "removing.3");
  ASSERT_TRUE(running.locked());
  inbox.sweep(baseTime);
  EXPECT_TRUE(tree("ShareInbox/pending").empty());
  EXPECT_EQ(tree("ShareInbox/claimed"),
            (std::vector<std::string>{"removing.3/", "removing.3/request.json:2"}));
}

// A give-back that fails leaves the request in "claimed", where it waits for
// a takeover, instead of destroying it.
TEST_F(ClaimTest, AGiveBackThatFailsLeavesTheRequestForATakeover) {
  placeRequest("pending", id, manifestJson(baseTime, epochA, fileItems({"0/a"})), {{"0/a", 3}});
  dir.write("ShareSnapshots", "not a folder");
  const auto request = tree("ShareInbox/pending/" + id);
  {
    // The rename that gives the request back: the second of its name.
    const sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::renameat, sys::fault::named(id), 2}});
    EXPECT_EQ(inbox.claimWithReason(id, epochA, baseTime),
              (ShareInbox::ClaimOutcome{std::nullopt, Reason::snapshotsNotPrivate, true}));
    EXPECT_EQ(armed.failures(), 1u);
  }
  EXPECT_EQ(tree("ShareInbox/claimed/" + id), request);
  fs::remove(snapshots());
  const std::optional<ShareInbox::Request> again = inbox.claim(id, epochA, baseTime);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(deliveredSizes(*again), std::vector<std::int64_t>{3});
}

// A delivered request leaves "claimed" only once its copies, their folders
// and the snapshots folder are on stable storage, and the claim returns only
// once "claimed" is flushed after it left. A flush that fails is the
// machine's: the request goes back whole and no copy stays.
TEST_F(ClaimTest, EveryFlushOfADeliveryComesBeforeItReturns) {
  struct Case {
    const char* name;
    sys::Call call;
    std::uint64_t nth;
  };
  const Case cases[] = {
      {"claimed, after the request entered it", sys::Call::fsync, 1},
      {"the copy's data", sys::Call::fdatasync, 1},
      {"the item folder", sys::Call::fsync, 2},
      {"the snapshot request folder", sys::Call::fsync, 3},
      {"the snapshots folder", sys::Call::fsync, 4},
      {"claimed, after the request left it", sys::Call::fsync, 5},
  };
  for (const Case& c : cases) {
    for (int error : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(c.name) + ": " + SafeFolder::Failure::system(error).what());
      InboxFolder f;
      f.writeRecord(recordJson(epochA, "K"));
      f.placeRequest("pending", id, manifestJson(baseTime, epochA, R"({"text":"t"},)" + fileItems({"0/a"})),
                     {{"0/a", 3}});
      f.dir.mkdir("ShareInbox/claimed");
      f.dir.mkdir("ShareSnapshots");
      const auto pending = f.tree("ShareInbox/pending");
      sys::fault::Armed armed = sys::fault::arm({.at = {c.call, {}, c.nth}, .error = error});
      EXPECT_EQ(f.inbox.claimWithReason(id, epochA, baseTime),
                (ShareInbox::ClaimOutcome{std::nullopt, Reason::givenBack, true}));
      EXPECT_EQ(armed.failures(), 1u);
      armed.end();
      // Before anything was copied the request waits in "claimed", for a
      // takeover; after, it went back to "pending".
      const bool beforeCopies = c.call == sys::Call::fsync && c.nth == 1;
      EXPECT_EQ(f.tree(beforeCopies ? "ShareInbox/claimed" : "ShareInbox/pending"), pending);
      EXPECT_TRUE(f.tree(beforeCopies ? "ShareInbox/pending" : "ShareInbox/claimed").empty());
      EXPECT_TRUE(f.tree("ShareSnapshots").empty());
      const std::optional<ShareInbox::Request> again = f.inbox.claim(id, epochA, baseTime);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(deliveredSizes(*again), std::vector<std::int64_t>{3});
    }
  }
  // Texts and links alone flush "claimed" only: once the request is in it,
  // once it has left.
  placeTextRequest();
  dir.mkdir("ShareInbox/claimed");
  dir.mkdir("ShareSnapshots");
  const sys::fault::Armed counting = sys::fault::count({sys::Call::fsync});
  EXPECT_TRUE(inbox.claim(id, epochA, baseTime).has_value());
  EXPECT_EQ(counting.calls(), 2u);
}

TEST_F(ClaimTest, DiscardRemovesFromEveryStateFolderButNeverSnapshots) {
  // The same identifier stands in all three state folders at once, so one discard has to reach
  // each of them.
  for (const char* state : {"writing", "pending", "claimed"}) placeRequest(state, id, "{}", {{"0/a", 3}});
  placeRequest("pending", test::otherRequestId, "{}");
  dir.write("ShareSnapshots/" + id + "/0/a", "abc");
  // Entries named exactly like identifiers that are no request identifiers.
  for (const std::string& name : {upperId, std::string("not-an-id")}) dir.write("ShareInbox/claimed/" + name, "x");

  inbox.discard(upperId);
  inbox.discard("not-an-id");
  EXPECT_TRUE(present(root() / "writing" / id));
  // Five entries for the request (its folder, request.json, "files", "0" and "a") plus the two odd
  // entries: neither discard above removed anything.
  EXPECT_EQ(tree("ShareInbox/claimed").size(), 7u);
  // Removed by hand, since discard ignores these names and they would spoil the check below that
  // "claimed" is empty.
  fs::remove(root() / "claimed" / upperId);
  fs::remove(root() / "claimed" / "not-an-id");

  inbox.discard(id);

  EXPECT_TRUE(tree("ShareInbox/writing").empty());
  EXPECT_TRUE(tree("ShareInbox/claimed").empty());
  EXPECT_EQ(tree("ShareInbox/pending"),
            (std::vector<std::string>{std::string(test::otherRequestId) + "/",
                                      std::string(test::otherRequestId) + "/request.json:2"}));
  // The request's snapshot folder, its item folder and the file: copies already delivered outlive
  // the discard.
  EXPECT_EQ(tree("ShareSnapshots").size(), 3u);
}

// What discard took is on stable storage when it returns: one flush for each
// state folder it took the request from, none where it was not.
TEST_F(ClaimTest, DiscardFlushesEachStateFolderItTookFrom) {
  struct Case {
    std::vector<const char*> states;
    std::uint64_t flushes;
  };
  for (const Case& c : std::vector<Case>{{{}, 0}, {{"pending"}, 1}, {{"writing", "claimed"}, 2}}) {
    SCOPED_TRACE(std::to_string(c.states.size()) + " state folders hold it");
    for (const char* state : c.states) placeRequest(state, id, "{}", {{"0/a", 3}});
    const sys::fault::Armed counting = sys::fault::count({sys::Call::fsync});
    inbox.discard(id);
    EXPECT_EQ(counting.calls(), c.flushes);
    for (const char* state : c.states) EXPECT_FALSE(present(root() / state / id));
  }
}

TEST_F(ClaimTest, DiscardWithoutRootCreatesNothing) {
  // The setup's record has already created the root, so it must go first to leave an empty
  // temporary folder.
  fs::remove_all(root());
  inbox.discard(id);
  // Lists the whole temporary folder, so neither the inbox root nor a snapshots folder may have
  // appeared.
  EXPECT_TRUE(tree("").empty());
}

}  // namespace
}  // namespace orvane
