/*
 * Runs ShareInbox writes against a temporary folder and checks what they leave on disk. A test
 * builds items, passes them to the fixture's write(), and reads the result back through the
 * decoded manifest, the copied files and the listing of the inbox tree. A request is built under
 * "writing" and renamed into "pending", so many tests end by checking both folders. Failures are
 * forced by arming a fault on a system call before the write. Such a fault has to be ended before
 * the tests inspect the folder or arm the next one.
 */
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include "Manifest.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Item = ShareInbox::Item;
using Limits = ShareInbox::Limits;
using manifest::StoredItem;
namespace fault = sys::fault;
using fault::named;
using fault::Point;
using sys::Call;

// What write() throws when a system call failed with `error`.
ShareInbox::MachineFault machineFault(int error) {
  // The message comes from SafeFolder's failure for the same error number, so the expected value
  // carries the text the system error has there.
  return ShareInbox::MachineFault(error, SafeFolder::Failure::system(error).what());
}

// Throws on text that does not parse, so a mistyped literal stops the test instead of being
// counted as an item the inbox dropped. Relative references such as "a/b" do parse.
Item link(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) throw std::invalid_argument("not a URL reference: " + text);
  return Item::url(*url);
}

// This and the builders below set just the fields of one kind of item. The rest keep their
// defaults, so comparing with a decoded item also shows that no other field was filled in.
StoredItem storedText(std::string text) {
  StoredItem item;
  item.text = std::move(text);
  return item;
}
StoredItem storedUrl(std::string url) {
  StoredItem item;
  item.url = std::move(url);
  return item;
}
StoredItem storedFile(std::string value) {
  StoredItem item;
  item.file = std::move(value);
  return item;
}
// The one kind with two fields: the name shown for the file and the size it had.
StoredItem storedTooLarge(std::string name, std::int64_t bytes) {
  StoredItem item;
  item.tooLarge = std::move(name);
  item.bytes = bytes;
  return item;
}
StoredItem storedUnsupported(std::string name) {
  StoredItem item;
  item.unsupported = std::move(name);
  return item;
}

// Starts from default limits and lets the callable overwrite some, so a test names the limits it
// depends on and the others keep their default values.
Limits withLimits(auto&& change) {
  Limits limits;
  change(limits);
  return limits;
}

// GoogleTest constructs a new fixture for each test, so tests share no folder. Rows of a table
// inside one test do share it, unless they make a TempDir of their own.
class WritingTest : public ::testing::Test {
 protected:
  // Gives a new object over the same folder at every call. What one write leaves for the next, or
  // for a later stage, is therefore what is on disk.
  ShareInbox inbox(const Limits& limits = Limits::standard) const {
    return ShareInbox(tmp.url("group/ShareInbox"), std::nullopt, limits);
  }

  // The ticket "E1" and the time 1234.5 are fixed. The test of the published fields and the exact
  // manifest size test both repeat these values, so they have to change together.
  std::string write(const std::vector<Item>& items, const Limits& limits = Limits::standard,
                    const std::optional<Url>& consuming = std::nullopt) const {
    return inbox(limits).write(items, ShareInbox::Ticket{"E1"}, 1234.5, consuming);
  }

  Item file(const std::string& relative) const { return Item::file(tmp.fileUrl(relative)); }

  // The decoded manifest of published request `id`.
  manifest::StoredRequest published(const std::string& id) const {
    // The checks here do not stop the test. If decoding fails, the manifest bytes are printed and
    // an empty request is returned, so the caller's own comparison fails rather than reading a
    // missing value.
    const std::string bytes = test::readFile(tmp / ("group/ShareInbox/pending/" + id + "/request.json"));
    EXPECT_TRUE(text::isValidUtf8(bytes));
    auto request = manifest::decode(bytes);
    EXPECT_TRUE(request) << bytes;
    return request.value_or(manifest::StoredRequest{});
  }

  std::vector<StoredItem> publishedItems(const std::string& id) const { return published(id).items; }

  // The inbox tree with `id` shown as "ID" and the manifest's size left out.
  std::vector<std::string> inboxTree(const std::string& id = {}) const {
    std::vector<std::string> tree = tmp.tree("group/ShareInbox");
    for (std::string& entry : tree) {
      // The guard is needed because searching for an empty string matches at position 0, which
      // would put "ID" in front of each entry.
      if (!id.empty()) {
        if (auto at = entry.find(id); at != std::string::npos) entry.replace(at, id.size(), "ID");
      }
      // Files are listed as name:size. The name "request.json" has 12 characters, so an entry
      // ending in "request.json:87" is cut just before the colon. The size varies with the content
      // and would make expected trees brittle.
      if (auto at = entry.find("request.json:"); at != std::string::npos) entry.resize(at + 12);
    }
    return tree;
  }

  // Root of what a test creates: sources such as "in/a.bin" as well as the inbox at
  // "group/ShareInbox".
  test::TempDir tmp;
};

TEST_F(WritingTest, ListsWithNothingToKeepThrowEmptyAndCreateNothing) {
  struct Case {
    const char* what;
    std::vector<Item> items;
  };
  // One row for each reason an item is refused before storing. The white space row ends with
  // U+3000, the ideographic space, so trimming has to know more than the ASCII blanks.
  const Case cases[] = {
      {"no items", {}},
      {"text of white space", {Item::text(" \t\n\u3000 ")}},
      {"link without scheme", {link("a/b")}},
      {"file link", {link("file:///tmp/x")}},
      {"file item that is no file URL", {Item::file(*Url::parse("https://example.com/x"))}},
      {"tooLarge with 0 bytes", {Item::tooLarge("a.bin", 0)}},
      {"unsupported without name", {Item::unsupported("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      write(c.items);
      ADD_FAILURE() << "wrote a request";
    } catch (const ShareInbox::Failure& failure) {
      EXPECT_EQ(failure, ShareInbox::Failure::empty());
    }
    // Looks at the whole temporary folder, not just the inbox: even "group" must not exist. The
    // rows share the folder, so something left by one row would also fail the rows after it.
    EXPECT_EQ(tmp.tree(), std::vector<std::string>{});
  }
}

// Refused items must not count against maxItems. Of the 25 mixed items, 10 are refused and 15
// accepted. If positions were counted instead, the first 20 would hold 8 refused ones and just 12
// links would be published.
TEST_F(WritingTest, KeepsTheFirstMaxItemsOfTheAcceptedItems) {
  std::vector<Item> links;
  std::vector<StoredItem> first20;
  std::vector<Item> mixed;
  std::vector<StoredItem> accepted15;
  for (int i = 0; i < 25; ++i) {
    const std::string url = "https://example.com/" + std::to_string(i);
    links.push_back(link(url));
    if (i < 20) first20.push_back(storedUrl(url));
    // Picks the first two of every five, so i = 0, 1, 5, 6 and so on are refused. Odd ones become
    // blank texts and even ones nameless unsupported items, which covers both kinds of refusal.
    if (i % 5 < 2) {
      mixed.push_back(i % 2 ? Item::text("   ") : Item::unsupported(""));
    } else {
      mixed.push_back(link(url));
      accepted15.push_back(storedUrl(url));
    }
  }
  ASSERT_EQ(accepted15.size(), 15u);
  const auto limits = withLimits([](Limits& l) { l.maxItems = 20; });
  EXPECT_EQ(publishedItems(write(links, limits)), first20);
  EXPECT_EQ(publishedItems(write(mixed, limits)), accepted15);
}

TEST_F(WritingTest, LinkOfExactlyMaxURLLengthBytesIsKeptOneMoreIsDropped) {
  const std::string base = "https://example.com/";
  // The base has 20 characters, so 10 letters are added to reach 30, and the longer link has 31.
  const std::string exact = base + std::string(30 - base.size(), 'a');
  const std::string over = exact + "b";
  const auto limits = withLimits([](Limits& l) { l.maxURLLength = 30; });
  // A link that is too long stands on both sides of the one that fits, which shows that dropping
  // an item does not end the list.
  EXPECT_EQ(publishedItems(write({link(over), link(exact), link(over)}, limits)),
            std::vector<StoredItem>{storedUrl(exact)});
}

TEST_F(WritingTest, TextsShareOneRunningBudgetSpentBeforeTheCut) {
  struct Case {
    const char* what;
    std::int64_t maxItems;
    std::vector<Item> items;
    std::vector<StoredItem> stored;
  };
  // The budget is 10 characters for the whole request. "abcdefgh" uses 8, so "ijklmn" is cut to
  // "ij". In the row with maxItems 2, "more" finds no budget left and takes no place, so the link
  // after it is still stored. The last row has 11 letters of two bytes and keeps 10 of them, which
  // is 20 bytes.
  const Case cases[] = {
      {"second text cut to what is left", 20, {Item::text("abcdefgh"), Item::text("ijklmn")},
       {storedText("abcdefgh"), storedText("ij")}},
      {"refused text uses no budget", 20, {Item::text(" \n "), Item::text("abcdefghijkl")},
       {storedText("abcdefghij")}},
      {"trimmed before counting", 20, {Item::text("  abcdefgh\n"), Item::text("ijk")},
       {storedText("abcdefgh"), storedText("ij")}},
      {"spent budget drops the text before it counts against maxItems", 2,
       {Item::text("abcdefghij"), Item::text("more"), link("https://example.com/")},
       {storedText("abcdefghij"), storedUrl("https://example.com/")}},
      {"characters, not bytes", 20, {Item::text("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")},
       {storedText("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto limits = withLimits([&](Limits& l) {
      l.maxTextLength = 10;
      l.maxItems = c.maxItems;
    });
    EXPECT_EQ(publishedItems(write(c.items, limits)), c.stored);
  }
}

// The folder under "files" is the item's position in the list, counting items that have no file.
// Here the text is 0 and the link is 1, so the photo goes to "files/2" and no folders 0 and 1
// exist.
TEST_F(WritingTest, PublishesTheRequestWithFilesIndexedByPreparedPosition) {
  tmp.write("in/photo one.jpg", "12345");
  const std::string id =
      write({Item::text("hello"), link("https://example.com/a?b=c"), file("in/photo one.jpg")});
  EXPECT_TRUE(ShareInbox::isRequestId(id));
  const auto request = published(id);
  EXPECT_EQ(request.version, 4);
  EXPECT_EQ(request.created, 1234.5);
  EXPECT_EQ(request.epoch, "E1");
  EXPECT_EQ(request.items, (std::vector<StoredItem>{storedText("hello"), storedUrl("https://example.com/a?b=c"),
                                                     storedFile("2/photo one.jpg")}));
  // "writing/" stays behind empty: the request folder itself was renamed into "pending", not
  // copied there.
  EXPECT_EQ(inboxTree(id), (std::vector<std::string>{"pending/", "pending/ID/", "pending/ID/files/",
                                                      "pending/ID/files/2/", "pending/ID/files/2/photo one.jpg:5",
                                                      "pending/ID/request.json", "writing/"}));
  EXPECT_EQ(test::readFile(tmp / ("group/ShareInbox/pending/" + id + "/files/2/photo one.jpg")), "12345");
  // No consuming folder was given, so the source has to stay.
  EXPECT_TRUE(fs::exists(tmp / "in/photo one.jpg"));
}

// The position folder is what keeps the two equal names apart. The sizes 5 and 7 show which
// content went where.
TEST_F(WritingTest, FilesWithTheSameNameGetTheirOwnItemFolders) {
  tmp.write("a/report.pdf", "first");
  tmp.write("b/report.pdf", "second!");
  const std::string id = write({file("a/report.pdf"), file("b/report.pdf")});
  EXPECT_EQ(publishedItems(id), (std::vector<StoredItem>{storedFile("0/report.pdf"), storedFile("1/report.pdf")}));
  EXPECT_EQ(tmp.tree("group/ShareInbox/pending/" + id + "/files"),
            (std::vector<std::string>{"0/", "0/report.pdf:5", "1/", "1/report.pdf:7"}));
}

TEST_F(WritingTest, FileLimitsAreTestedOnTheSourceSizeBeforeCopying) {
  struct Case {
    const char* what;
    std::int64_t maxFileBytes;
    std::int64_t maxTotalBytes;
    std::vector<std::int64_t> sizes;
    std::vector<StoredItem> stored;
    std::vector<std::string> files;
  };
  // With both limits at 10, the 11 byte file becomes a tooLarge entry and leaves the full budget
  // for the 10 byte one. With a total of 100, the sizes 60, 60, 40 store the first, skip the
  // second because 40 is left, and store the third, which fits exactly. A file skipped for the
  // budget leaves no entry. The last row catches arithmetic that would overflow when a size is
  // added to a limit at its maximum.
  const Case cases[] = {
      {"over maxFileBytes is tooLarge and uses no budget", 10, 10, {11, 10},
       {storedTooLarge("f0.bin", 11), storedFile("1/f1.bin")}, {"1/", "1/f1.bin:10"}},
      {"exactly maxFileBytes is stored", 10, 100, {10}, {storedFile("0/f0.bin")}, {"0/", "0/f0.bin:10"}},
      {"over the remaining budget is skipped", 100, 100, {60, 60, 40},
       {storedFile("0/f0.bin"), storedFile("2/f2.bin")}, {"0/", "0/f0.bin:60", "2/", "2/f2.bin:40"}},
      {"empty file with no budget left", 100, 0, {0}, {storedFile("0/f0.bin")}, {"0/", "0/f0.bin:0"}},
      {"limits at their maximum", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(), {3, 4}, {storedFile("0/f0.bin"), storedFile("1/f1.bin")},
       {"0/", "0/f0.bin:3", "1/", "1/f1.bin:4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sources live outside the fixture's folder and go away with the row, while the requests
    // of all rows pile up in one inbox and are told apart by id.
    test::TempDir sources;
    std::vector<Item> items;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      sources.writeSized(name, c.sizes[i]);
      items.push_back(Item::file(sources.fileUrl(name)));
    }
    const auto limits = withLimits([&](Limits& l) {
      l.maxFileBytes = c.maxFileBytes;
      l.maxTotalBytes = c.maxTotalBytes;
      // These two are raised as far as they go so that just the file limits decide the outcome.
      l.maxTextLength = std::numeric_limits<std::int64_t>::max();
      l.maxManifestBytes = std::numeric_limits<std::int64_t>::max();
    });
    // Taken right before the write, so the comparison afterwards shows that it closed the
    // descriptors it opened, for refused files as well as stored ones.
    const int descriptors = test::openDescriptorCount();
    const std::string id = write(items, limits);
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
    EXPECT_EQ(publishedItems(id), c.stored);
    EXPECT_EQ(tmp.tree("group/ShareInbox/pending/" + id + "/files"), c.files);
  }
}

// The stored name is that of the link and the content that of its target: "pointer.txt" with the 6
// bytes of "target". The link and the target both stay.
TEST_F(WritingTest, SymbolicLinkIsFollowedAndCopiedUnderItsOwnName) {
  tmp.write("in/target.txt", "target");
  fs::create_symlink(tmp / "in/target.txt", tmp / "in/pointer.txt");
  const std::string id = write({file("in/pointer.txt")});
  EXPECT_EQ(publishedItems(id), std::vector<StoredItem>{storedFile("0/pointer.txt")});
  EXPECT_EQ(tmp.tree("group/ShareInbox/pending/" + id + "/files"),
            (std::vector<std::string>{"0/", "0/pointer.txt:6"}));
  EXPECT_TRUE(fs::is_symlink(tmp / "in/pointer.txt"));
  EXPECT_EQ(test::readFile(tmp / "in/target.txt"), "target");
}

TEST_F(WritingTest, SourcesThatAreNoRegularFilesAreSkippedWithoutWaiting) {
  tmp.mkdir("in/folder");
  // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer and hang
  // the test, so the source has to be opened without waiting.
  ASSERT_EQ(::mkfifo((tmp / "in/fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "in/nowhere", tmp / "in/dangling");
  const int descriptors = test::openDescriptorCount();
  const std::string id =
      write({file("in/folder"), file("in/fifo"), file("in/missing"), file("in/dangling"), Item::text("kept")});
  EXPECT_EQ(test::openDescriptorCount(), descriptors);
  EXPECT_EQ(publishedItems(id), std::vector<StoredItem>{storedText("kept")});
  // No "files/" appears: a request that stored no file has no such folder, even though four files
  // were tried.
  EXPECT_EQ(inboxTree(id), (std::vector<std::string>{"pending/", "pending/ID/", "pending/ID/request.json", "writing/"}));
}

TEST_F(WritingTest, OnlyFilesInsideTheConsumedFolderAreMoved) {
  struct Case {
    const char* what;
    std::optional<std::string> consuming;
    std::string source;
    bool moved;
  };
  // A file is moved when its path, with "." and ".." taken into account, lies strictly below the
  // consuming folder. "abcd/a.bin" has to be refused for "abc", so comparing the paths as plain
  // strings is not enough. In the last row the consuming path is the file itself, which is not
  // below itself.
  const Case cases[] = {
      {"inside", "staging", "staging/x/a.bin", true},
      {"inside, folder given with ..", "other/../staging", "staging/x/a.bin", true},
      {"inside, file given with . and ..", "staging", "staging/y/./../x/a.bin", true},
      {"no consuming folder", std::nullopt, "staging/x/a.bin", false},
      {"outside", "staging", "outside/a.bin", false},
      {"name sharing the prefix", "abc", "abcd/a.bin", false},
      {"leaving the folder by ..", "staging", "staging/../outside/a.bin", false},
      {"the folder itself", "staging/x/a.bin", "staging/x/a.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir place;
    // The file is made at the normalised path, while the item below keeps the row's spelling. For
    // example, "staging/y/./../x/a.bin" creates "staging/x/a.bin".
    const fs::path source = place.write(fs::path(c.source).lexically_normal().string(), "payload");
    // The kernel resolves "staging/y/.." by walking through "y", so that folder has to exist for
    // the row's path to open. It also provides "staging" for the row that leaves it by "..".
    place.mkdir("staging/y");
    std::optional<Url> consuming;
    if (c.consuming) consuming = place.url(*c.consuming);
    const std::string id = ShareInbox(place.url("group/ShareInbox"))
                               .write({Item::file(place.fileUrl(c.source))}, ShareInbox::Ticket{"E1"}, 1, consuming);
    EXPECT_EQ(test::readFile(place / ("group/ShareInbox/pending/" + id + "/files/0/a.bin")), "payload");
    // The content was already checked in the request, so the source being gone means a move and
    // its presence means a copy.
    EXPECT_EQ(fs::exists(source), !c.moved);
  }
}

// A file is moved only when it is reached from the consuming folder one
// component at a time without following a link; otherwise it is copied and
// the user's file stays where it is.
TEST_F(WritingTest, ConsumingMovesNothingReachedThroughALink) {
  struct Case {
    const char* what;
    std::string link;    // made below the test folder, pointing at "userdocs"
    std::string source;  // the file item, below the test folder
  };
  const Case cases[] = {
      {"a folder of the staging folder", "staging/docs", "staging/docs/report.mp3"},
      {"a folder deeper down", "staging/x/y/docs", "staging/x/y/docs/report.mp3"},
      {"the staging folder itself", "staging", "staging/report.mp3"},
      {"a folder the path leaves by ..", "staging/up", "staging/up/../report.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir place;
    place.write("userdocs/report.mp3", "user's");
    // What the path names lexically, inside the staging folder.
    place.write("real/report.mp3", "staged");
    fs::create_directories((place / c.link).parent_path());
    fs::create_directory_symlink(place / "userdocs", place / c.link);
    // This row needs a link whose parent differs on disk and in the text. "staging/up" is made
    // again to point at "userdocs/sub", so the kernel resolves "staging/up/.." to "userdocs". Read
    // as text, the same path is "staging/report.mp3". The two files hold "user's" and "staged", so
    // the published content tells which one was taken.
    if (std::string(c.what) == "a folder the path leaves by ..") {
      fs::remove(place / c.link);
      place.mkdir("userdocs/sub");
      fs::create_directory_symlink(place / "userdocs/sub", place / c.link);
      place.write("staging/report.mp3", "staged");
    }
    const std::string id = ShareInbox(place.url("group/ShareInbox"))
                               .write({Item::file(place.fileUrl(c.source))}, ShareInbox::Ticket{"E1"}, 1,
                                      place.url("staging"));
    EXPECT_EQ(test::readFile(place / ("group/ShareInbox/pending/" + id + "/files/0/report.mp3")), "user's");
    // The original has to survive as well. Had it been moved, the published content would still be
    // right and just this check would fail.
    EXPECT_EQ(test::readFile(place / "userdocs/report.mp3"), "user's");
  }
}

TEST_F(WritingTest, FailedWriteLeavesTheUsersFileBehindALinkInPlace) {
  tmp.write("userdocs/report.mp3", "user's");
  tmp.mkdir("staging");
  fs::create_directory_symlink(tmp / "userdocs", tmp / "staging/docs");
  // No manifest of a stored file fits in 10 bytes, so the write fails after the file was put into
  // the request folder. Clearing that folder would delete the user's file if it had been moved
  // there.
  const auto limits = withLimits([](Limits& l) { l.maxManifestBytes = 10; });
  EXPECT_THROW(write({Item::file(tmp.fileUrl("staging/docs/report.mp3"))}, limits, tmp.url("staging")),
               ShareInbox::Failure);
  EXPECT_EQ(test::readFile(tmp / "userdocs/report.mp3"), "user's");
  // There is no "pending/" because this inbox has not yet come as far as publishing.
  EXPECT_EQ(inboxTree(), std::vector<std::string>{"writing/"});
}

// Staging on another file system: the move fails (EXDEV) and the file is
// copied; the staged file stays for the caller to remove.
TEST_F(WritingTest, CopiesAStagedFileWhenTheMoveFails) {
  tmp.write("staging/x/a.bin", "staged");
  // Naming the file limits the fault to the move of "a.bin". The rename that publishes the request
  // uses the same call and has to go through.
  fault::Armed armed = fault::arm({.at = {Call::renameat, named("a.bin")}, .error = EXDEV});
  const std::string id = write({Item::file(tmp.fileUrl("staging/x/a.bin"))}, Limits::standard, tmp.url("staging"));
  EXPECT_EQ(armed.failures(), 1u);
  armed.end();
  EXPECT_EQ(test::readFile(tmp / ("group/ShareInbox/pending/" + id + "/files/0/a.bin")), "staged");
  EXPECT_EQ(test::readFile(tmp / "staging/x/a.bin"), "staged");
}

// A file over what is left of the budget is skipped before anything is made
// or copied for it.
TEST_F(WritingTest, FileOverTheRemainingBudgetIsSkippedBeforeItsFolderIsMade) {
  tmp.writeSized("in/a.bin", 60);
  tmp.writeSized("in/b.bin", 60);
  // The first file uses 60 of 100 and leaves 40, so the second, also 60, has to be skipped. If its
  // folder were made first, the count below would be 4.
  const auto limits = withLimits([](Limits& l) { l.maxTotalBytes = 100; });
  (void)write({Item::text("first")});
  // Counting starts after a first write has created the inbox's own folders, so the calls seen
  // belong to this one request.
  fault::Armed counting = fault::count({Call::mkdirat});
  const std::string id = write({file("in/a.bin"), file("in/b.bin")}, limits);
  // The request, its "files" and the first item folder.
  EXPECT_EQ(counting.calls(), 3u);
  counting.end();
  EXPECT_EQ(publishedItems(id), std::vector<StoredItem>{storedFile("0/a.bin")});
}

// A failure of the machine while storing a file fails the whole write;
// nothing is published and nothing stays in "writing".
TEST_F(WritingTest, MachineFaultsFailTheWholeWrite) {
  tmp.write("in/a.bin", "abc");
  // Matches the open of the source by its name, so opening the inbox's folders does not trigger
  // the fault.
  const Point source{Call::open, named("a.bin")};
  std::vector<fault::Plan> plans = {
      {.at = source, .error = EMFILE},
      {.at = source, .error = ENFILE},
      {.at = source, .error = ENOMEM},
      {.at = {Call::clone}, .error = ENOSPC},
      {.at = {Call::clone}, .error = EDQUOT},
      {.at = {Call::clone}, .error = EIO},
      // The item's folder.
      {.at = {Call::mkdirat, named("1")}, .error = ENOSPC},
      // A signal passes: the write fails instead of leaving the file out.
      {.at = source, .error = EINTR},
      {.at = {Call::clone}, .error = EINTR},
  };
  // The kernel's byte copy runs only where the file system cannot clone.
  bool byteCopy = false;
  {
    // An unfaulted write finds out which way this file system copies. Without a call to
    // copy_file_range here, a fault armed on it would not fire, and the row would fail for no
    // reason in the inbox.
    const fault::Armed counting = fault::count({Call::copyFileRange});
    (void)write({file("in/a.bin")});
    byteCopy = counting.calls() > 0;
  }
  // Removes the request published by the probe, because the rows below expect "pending" to be
  // empty.
  fs::remove_all(tmp / "group/ShareInbox/pending");
  if (byteCopy) {
    plans.push_back({.at = {Call::copyFileRange}, .error = ENOSPC});
    plans.push_back({.at = {Call::copyFileRange}, .error = EFBIG});
  }
  for (const fault::Plan& plan : plans) {
    SCOPED_TRACE(fault::describe(plan));
    fault::Armed armed = fault::arm(plan);
    try {
      (void)write({Item::text("kept"), file("in/a.bin")});
      ADD_FAILURE() << "wrote a request without its file";
    } catch (const ShareInbox::MachineFault& failure) {
      EXPECT_EQ(failure, machineFault(plan.error));
    }
    // Proves that the armed call was reached. Otherwise a row could go wrong for some other reason
    // unnoticed.
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
    EXPECT_TRUE(tmp.tree("group/ShareInbox/pending").empty());
  }
  // Comes last so that the other rows have run. GoogleTest still reports the test as failed if one
  // of them did.
  if (!byteCopy) GTEST_SKIP() << "the copy_file_range rows: the test folder's file system clones";
}

// A failure of the source itself is the item's: the file is left out and
// the rest of the request is published, as before.
TEST_F(WritingTest, SourceFaultsDropOnlyTheFile) {
  tmp.write("in/a.bin", "abc");
  // Opening the source, and measuring it.
  const Point source{Call::open, named("a.bin")};
  std::vector<fault::Plan> plans;
  // EIO is in this list although the test above treats it as a machine fault when cloning. What
  // counts is the step: here opening the source fails, there the storing of its data does.
  for (int error : {ENOENT, ENOTDIR, ELOOP, EISDIR, ENXIO, EACCES, EPERM, ETXTBSY, ESTALE, EIO}) {
    plans.push_back({.at = source, .error = error});
  }
  // The fstat fault is held back until the source has been opened, so it hits the measuring of the
  // source and not an earlier fstat on one of the inbox's folders.
  plans.push_back({.at = {Call::fstat}, .after = source, .error = EIO});
  for (const fault::Plan& plan : plans) {
    SCOPED_TRACE(fault::describe(plan));
    fault::Armed armed = fault::arm(plan);
    const std::string id = write({Item::text("kept"), file("in/a.bin")});
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    EXPECT_EQ(publishedItems(id), std::vector<StoredItem>{storedText("kept")});
    EXPECT_FALSE(fs::exists(tmp / ("group/ShareInbox/pending/" + id + "/files/0")));
  }
}

// A file another program holds a lease on (a file server, a sync tool)
// cannot be opened until its holder lets go: the open that must not wait
// gives EWOULDBLOCK. That passes, as a signal does, so the write and the
// staging fail as faults of the machine instead of leaving the file out.
TEST_F(WritingTest, AFileUnderALeaseFailsTheWriteAndTheStagingInsteadOfBeingLeftOut) {
  const fs::path source = tmp.write("in/a.bin", "abc");
  // The holder is told of a lease break by SIGIO, which would end the test.
  struct Lease {
    // Members are initialised in the order they are declared, so SIGIO is ignored before the file
    // is opened and the lease taken. The write lease is granted only while nobody else has the
    // file open.
    explicit Lease(const fs::path& file)
        : ignored(std::signal(SIGIO, SIG_IGN)), fd(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
      held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
    // Closing the descriptor gives up the lease. The old SIGIO handling returns after that, so a
    // late lease break cannot end the process.
    ~Lease() {
      if (fd >= 0) ::close(fd);
      std::signal(SIGIO, ignored);
    }
    // The handler that was in place before, as returned by std::signal, kept for the destructor.
    void (*ignored)(int);
    int fd;
    bool held = false;
  };
  // Lives to the end of the test. The holder ignores the break signal and keeps the lease, so the
  // staging further down meets it as well as the write.
  const Lease lease(source);
  if (!lease.held) GTEST_SKIP() << "no lease can be taken here: " << std::strerror(errno);

  try {
    (void)write({Item::text("kept"), file("in/a.bin")});
    ADD_FAILURE() << "published a request without the leased file";
  } catch (const ShareInbox::MachineFault& failure) {
    EXPECT_EQ(failure.error(), EWOULDBLOCK);
  }
  EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
  EXPECT_TRUE(tmp.tree("group/ShareInbox/pending").empty());

  // Staging reports the same condition through its outcome instead of throwing: a reason is set
  // and no staged file is returned.
  const ShareInbox::StageOutcome staged =
      inbox().stageWithReason(tmp.fileUrl("in/a.bin"), "a.bin", tmp.url("staging"), 100);
  EXPECT_EQ(staged.reason, ShareInbox::StageReason::machineFault);
  EXPECT_EQ(staged.staged, std::nullopt);
}

// What a published request costs in flushes: a text and a link the
// manifest, its folder and "pending"; each stored file its data and its item
// folder, and "files" once. The write-back of a cloned file starts when it is
// stored; a staged file's started when it was staged.
TEST_F(WritingTest, PublicationFlushesEachPieceOnce) {
  tmp.write("in/a.bin", "abc");
  tmp.write("in/b.bin", "defg");
  (void)write({Item::text("first")});  // the inbox in place
  const Url staging = tmp.url("staging");
  // Stages a new copy at each call, because writing with the staging folder as the consuming one
  // moves the staged file away.
  const auto stagedFile = [&] {
    const std::optional<ShareInbox::Staged> staged = inbox().stage(tmp.url("in/b.bin"), "b.bin", staging, 100);
    return std::vector<Item>{staged.value().item};
  };
  struct Row {
    const char* what;
    std::function<std::vector<Item>()> items;
    std::uint64_t fdatasync, fsync, writeBack;
  };
  // The numbers are fdatasync, fsync and write-back. For two files that is 3 (the manifest and two
  // files), 5 (request folder, "pending", "files" and two item folders) and 2. The staged file
  // costs as much as a copied one except for the write-back, which is 0.
  const Row rows[] = {
      {"a text and a link", [&] { return std::vector<Item>{Item::text("t"), link("https://example.org/")}; }, 1, 2, 0},
      {"a text and a file", [&] { return std::vector<Item>{Item::text("t"), file("in/a.bin")}; }, 2, 4, 1},
      {"two files", [&] { return std::vector<Item>{file("in/a.bin"), file("in/a.bin")}; }, 3, 5, 2},
      {"a staged file", stagedFile, 2, 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::pair<sys::Call, std::uint64_t> expected[] = {
        {sys::Call::fdatasync, row.fdatasync}, {sys::Call::fsync, row.fsync}, {sys::Call::syncFileRange, row.writeBack}};
    for (const auto& [call, calls] : expected) {
      // The items are made before counting starts, since staging flushes too and its calls would
      // be added to those of the write. Each of the three calls gets its own write and therefore
      // its own fresh items.
      const std::vector<Item> items = row.items();
      const fault::Armed counting = fault::count({call});
      (void)write(items, Limits::standard, staging);
      EXPECT_EQ(counting.calls(), calls) << fault::describe(Point{call});
    }
  }
}

// A failed flush is a fault of the machine: the write throws it, makes it
// no second time, and publishes nothing; the flush of "pending" after the
// rename withdraws the request it had published.
TEST_F(WritingTest, AFailedFlushPublishesNothing) {
  tmp.write("in/a.bin", "abc");
  (void)write({Item::text("first")});
  // The first write made sure the inbox exists. Its request is then removed and "pending" put back
  // empty, so that whatever is found there later comes from a failed write.
  fs::remove_all(tmp / "group/ShareInbox/pending");
  fs::create_directory(tmp / "group/ShareInbox/pending");
  // The flushes in their order: the manifest's data, the stored file's, its
  // item folder, "files", the request folder; the rename; "pending".
  struct Row {
    const char* what;
    Point flush;
    int error;
  };
  // The last number in a point says which call of that kind fails. The third fsync, for example,
  // is the one of the request folder, after the item folder and "files".
  const Row rows[] = {
      {"the manifest", {Call::fdatasync, {}, 1}, EIO},     {"the stored file", {Call::fdatasync, {}, 2}, EIO},
      {"the item folder", {Call::fsync, {}, 1}, EIO},      {"files", {Call::fsync, {}, 2}, ENOSPC},
      {"the request folder", {Call::fsync, {}, 3}, EIO},   {"the write-back", {Call::syncFileRange}, EIO},
  };
  std::vector<fault::Plan> plans;
  for (const Row& row : rows) plans.push_back({.at = row.flush, .error = row.error});
  // "pending", the first flush after the publishing rename.
  plans.push_back({.at = {Call::fsync}, .after = Point{Call::renameat}});
  for (const fault::Plan& plan : plans) {
    SCOPED_TRACE(fault::describe(plan));
    fault::Armed armed = fault::arm(plan);
    try {
      (void)write({Item::text("kept"), file("in/a.bin")});
      ADD_FAILURE() << "published";
    } catch (const ShareInbox::MachineFault& fault) {
      EXPECT_EQ(fault.error(), plan.error);
    }
    EXPECT_EQ(armed.failures(), 1u);
    // The count includes the failed call. For the request folder that means exactly 3 fsync calls:
    // a retry, or an fsync during the clean-up, would make it 4. A repeated flush can succeed
    // although the data was lost, so its result would prove nothing.
    EXPECT_EQ(armed.calls(), plan.at.nth) << "flushed again after the failure";
    armed.end();
    EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
    EXPECT_TRUE(tmp.tree("group/ShareInbox/pending").empty());
  }
}

TEST_F(WritingTest, NowThatIsNotFiniteOrAnEpochThatIsNotUtf8ThrowsBeforeAnythingIsMade) {
  // JSON has no notation for NaN or infinity, so such a time could not be stored in the manifest
  // as a number.
  for (double now : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW((void)inbox().write({Item::text("x")}, ShareInbox::Ticket{"E1"}, now), std::invalid_argument);
  }
  // Such a manifest would be published and could never be read back.
  for (const char* epoch : {"\xff", "E\xc3", "\xed\xa0\x80"}) {
    // Three ways to be ill-formed: a byte that UTF-8 does not use, a two-byte sequence cut short,
    // and an encoded surrogate (U+D800). Item texts are repaired instead, but the epoch is
    // refused.
    EXPECT_THROW((void)inbox().write({Item::text("x")}, ShareInbox::Ticket{epoch}, 1e9), std::invalid_argument);
  }
  // The arguments are checked before the disk is touched, so not even the inbox's parent folder
  // was made.
  EXPECT_FALSE(fs::exists(tmp / "group"));
}

// Here the file itself is the link, not a folder on the way to it. Moving it would publish a link
// to a file outside the request, so the target's content is copied.
TEST_F(WritingTest, StagedLinkIsCopiedNeverMoved) {
  tmp.write("in/target.bin", "target");
  tmp.mkdir("staging/x");
  fs::create_symlink(tmp / "in/target.bin", tmp / "staging/x/link.bin");
  const std::string id =
      write({Item::file(tmp.fileUrl("staging/x/link.bin")), Item::text("kept")}, Limits::standard, tmp.url("staging"));
  EXPECT_EQ(publishedItems(id), (std::vector<StoredItem>{storedFile("0/link.bin"), storedText("kept")}));
  EXPECT_EQ(test::readFile(tmp / ("group/ShareInbox/pending/" + id + "/files/0/link.bin")), "target");
  EXPECT_TRUE(fs::is_symlink(tmp / "staging/x/link.bin"));
  EXPECT_EQ(test::readFile(tmp / "in/target.bin"), "target");
}

TEST_F(WritingTest, FailedCopyRemovesTheItemFolderAndSkipsTheItem) {
  tmp.write("in/a.bin", "abc");
  tmp.write("in/b.bin", "defg");
  // ETXTBSY: the source is in use as swap, the item's own fault.
  fault::Armed armed = fault::arm({.at = {Call::clone}, .error = ETXTBSY});
  // The fault hits the first clone, and the second file is stored normally. It keeps its position
  // 1, so stored names do not shift when an earlier item fails.
  const std::string id = write({file("in/a.bin"), file("in/b.bin")});
  armed.end();
  EXPECT_EQ(publishedItems(id), std::vector<StoredItem>{storedFile("1/b.bin")});
  EXPECT_EQ(tmp.tree("group/ShareInbox/pending/" + id + "/files"), (std::vector<std::string>{"1/", "1/b.bin:4"}));
}

TEST_F(WritingTest, OnlySkippedFilesThrowEmptyAndRemoveTheRequest) {
  tmp.mkdir("in/folder");
  tmp.writeSized("in/big.bin", 11);
  const auto limits = withLimits([](Limits& l) { l.maxTotalBytes = 10; });
  EXPECT_THROW(
      {
        try {
          // Three different reasons to skip: a folder, a missing file, and 11 bytes against a
          // total of 10. These show up when the files are stored, so the request folder has to be
          // cleared away again.
          write({file("in/folder"), file("in/missing"), file("in/big.bin")}, limits);
        } catch (const ShareInbox::Failure& failure) {
          // EXPECT_THROW checks just the type. The value is compared here and the exception thrown
          // on for the outer check.
          EXPECT_EQ(failure, ShareInbox::Failure::empty());
          throw;
        }
      },
      ShareInbox::Failure);
  EXPECT_EQ(inboxTree(), std::vector<std::string>{"writing/"});
}

TEST_F(WritingTest, ManifestOverTheLimitAbortsAndTakesMovedFilesWithIt) {
  tmp.write("staging/x/a.bin", "staged");
  // The text alone has 200 bytes, so the manifest cannot fit in 100. The limit is found to be
  // exceeded after the staged file was moved.
  const auto limits = withLimits([](Limits& l) { l.maxManifestBytes = 100; });
  try {
    write({Item::file(tmp.fileUrl("staging/x/a.bin")), Item::text(std::string(200, 't'))}, limits,
          tmp.url("staging"));
    ADD_FAILURE() << "wrote a request";
  } catch (const ShareInbox::Failure& failure) {
    EXPECT_EQ(failure, ShareInbox::Failure::tooLarge());
  }
  EXPECT_EQ(inboxTree(), std::vector<std::string>{"writing/"});
  // The staged file is gone for good: it had been moved into the request folder and was deleted
  // with it. A caller cannot count on retrying with the same staged file after this failure.
  EXPECT_EQ(tmp.tree("staging"), std::vector<std::string>{"x/"});
}

TEST_F(WritingTest, ManifestOfExactlyMaxManifestBytesIsAccepted) {
  constexpr std::int64_t limit = 300;
  // Must hold the same version, time and epoch that write() uses, otherwise the overhead measured
  // from it is wrong.
  manifest::StoredRequest probe{4, 1234.5, "E1", {storedText("x")}};
  // One "x" is one byte in the manifest, so taking 1 off leaves the size of everything around the
  // text. If the probe took 80 bytes, the overhead would be 79 and a text of 221 would give
  // exactly 300.
  const auto overhead = static_cast<std::int64_t>(manifest::encode(probe).size()) - 1;
  struct Case {
    std::int64_t textLength;
    bool accepted;
  };
  for (const Case c : {Case{limit - overhead, true}, Case{limit - overhead + 1, false}}) {
    SCOPED_TRACE(c.textLength);
    const auto limits = withLimits([](Limits& l) { l.maxManifestBytes = limit; });
    const std::vector<Item> items{Item::text(std::string(static_cast<std::size_t>(c.textLength), 'x'))};
    if (c.accepted) {
      const std::string id = write(items, limits);
      EXPECT_EQ(fs::file_size(tmp / ("group/ShareInbox/pending/" + id + "/request.json")),
                static_cast<std::uintmax_t>(limit));
    } else {
      EXPECT_THROW(write(items, limits), ShareInbox::Failure);
      EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
    }
  }
}

TEST_F(WritingTest, IllFormedUtf8IsRepairedSoTheRequestReadsBack) {
  tmp.write("in/r\xE9sum\xE9.txt", "cv");
  // The broken pieces are a lead byte followed by a space, a stray 0xFF, a stray 0xFE, Latin-1
  // letters in a file name, and the overlong pair C0 80. The pair becomes two replacement
  // characters, one for each byte. The space after the lead byte is kept.
  const std::string id = write({Item::text("caf\xC3 \xFF!"), file("in/r\xE9sum\xE9.txt"),
                                Item::unsupported("bad\xFE.doc"), Item::tooLarge("huge\xC0\x80.mov", 7)});
  const auto request = published(id);
  EXPECT_EQ(request.items, (std::vector<StoredItem>{storedText("caf\uFFFD \uFFFD!"),
                                                     storedFile("1/r\uFFFDsum\uFFFD.txt"),
                                                     storedUnsupported("bad\uFFFD.doc"),
                                                     storedTooLarge("huge\uFFFD\uFFFD.mov", 7)}));
  // The name on disk is repaired in the same way as the one in the manifest. If just one of them
  // were changed, the reader would not find the file.
  EXPECT_EQ(test::readFile(tmp / ("group/ShareInbox/pending/" + id + "/files/1/r\uFFFDsum\uFFFD.txt")), "cv");
  // Every entry passes the reader's own rules.
  const auto read = manifest::items(request, Limits::standard, [&](std::int64_t, std::string_view) {
    return std::optional<Url>(tmp.fileUrl("copy"));
  });
  EXPECT_EQ(read.size(), 4u);
}

TEST_F(WritingTest, FailedPublishingRenameLeavesNoRequest) {
  // The rename of "writing"/<id> to "pending"/<id>: a failure there is the
  // inbox's, a fault of the machine.
  fault::Armed armed = fault::arm(
      {.at = {Call::renameat, fault::namedLike("a request identifier", ShareInbox::isRequestId)}, .error = EIO});
  try {
    (void)write({Item::text("hello")});
    ADD_FAILURE() << "wrote a request";
  } catch (const ShareInbox::MachineFault& failure) {
    EXPECT_EQ(failure, machineFault(EIO));
  }
  EXPECT_EQ(armed.failures(), 1u);
  armed.end();
  // "pending/" is there this time because it is made before the rename that failed. Compare the
  // writes that fail earlier and leave just "writing/".
  EXPECT_EQ(inboxTree(), (std::vector<std::string>{"pending/", "writing/"}));
}

// The request folder made, the one openat after it fails: the failed write
// still leaves nothing in "writing".
TEST_F(WritingTest, ARequestFolderMadeButNotOpenedIsRemoved) {
  (void)write({Item::text("first")});
  const fault::Name requestId = fault::namedLike("a request identifier", ShareInbox::isRequestId);
  // The fault waits until a folder named like a request id has been made and then fails the next
  // openat. The folder exists at that moment but the write has no descriptor for it, so the
  // clean-up has to manage without one.
  fault::Armed armed = fault::arm({.at = {Call::openat}, .after = Point{Call::mkdirat, requestId}, .error = EMFILE});
  EXPECT_THROW((void)write({Item::text("hello")}), ShareInbox::MachineFault);
  EXPECT_EQ(armed.failures(), 1u);
  armed.end();
  EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
}

TEST_F(WritingTest, InboxRootThatCannotBeMadeIsAFaultOfTheMachine) {
  // A regular file stands where the inbox's parent folder should be, so making a folder below it
  // fails with ENOTDIR. The file must be left as it was, one byte long.
  tmp.write("group", "x");
  try {
    (void)write({Item::text("hello")});
    ADD_FAILURE() << "wrote a request";
  } catch (const ShareInbox::MachineFault& failure) {
    EXPECT_EQ(failure.error(), ENOTDIR);
  }
  EXPECT_EQ(tmp.tree(), std::vector<std::string>{"group:1"});
}

TEST_F(WritingTest, ConcurrentWritersPublishDistinctRequests) {
  constexpr int writers = 8;
  constexpr int each = 5;
  tmp.write("in/a.bin", "shared");
  // Sized before the threads start, and each thread appends to its own list, so no lock is needed.
  std::vector<std::vector<std::string>> ids(writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // The inbox does not exist yet, so the threads also race to create its folders. An exception
      // leaving a thread ends the process, so a failed write here stops the whole test run.
      for (int i = 0; i < each; ++i) ids[w].push_back(write({Item::text("t"), file("in/a.bin")}));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // The set drops repeated ids, so fewer than 8 * 5 = 40 entries would mean that two writers got
  // the same one.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writers * each));
  EXPECT_TRUE(tmp.tree("group/ShareInbox/writing").empty());
  for (const auto& id : distinct) {
    EXPECT_EQ(publishedItems(id), (std::vector<StoredItem>{storedText("t"), storedFile("1/a.bin")}));
  }
}

}  // namespace
}  // namespace orvane
