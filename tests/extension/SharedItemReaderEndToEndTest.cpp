// A shared .mp3 and a .pdf, through the host's real file providers, the
// reader and the writer, into one request that a claim hands back.
#include "Host/ItemProviders.hpp"
#include "SharedItemReader.hpp"

#include "support/TempDir.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr double now = 1767225600.0;

TEST(SharedItemReaderEndToEndTest, MediaIsStagedAndOtherFilesAreListedAsUnsupported) {
  test::TempDir dir;
  const std::string song = "ID3 not really an mp3, but named like one";
  dir.write("shared/Song.mp3", song);
  dir.write("shared/report.pdf", "%PDF-1.7");
  const ShareInbox inbox(dir.url("container/ShareInbox"), dir.url("snapshots"));
  const Url staging = dir.url("staging");

  std::int64_t budget = inbox.limits().maxTotalBytes;
  std::vector<ShareInbox::Item> items;
  for (const char* name : {"shared/Song.mp3", "shared/report.pdf"}) {
    SCOPED_TRACE(name);
    const auto read = SharedItemReader::item({host::fileItemProvider(dir.fileUrl(name))}, inbox, staging, budget);
    ASSERT_TRUE(read);
    budget -= read->bytes;
    items.push_back(read->item);
  }
  EXPECT_EQ(budget, inbox.limits().maxTotalBytes - static_cast<std::int64_t>(song.size()));
  const auto* staged = items[0].as<ShareInbox::Item::File>();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->url.lastPathComponent(), "Song.mp3");
  EXPECT_EQ(staged->url.deletingLastPathComponent().deletingLastPathComponent(), staging);
  EXPECT_EQ(items[1], ShareInbox::Item::unsupported("report.pdf"));

  const auto epoch = inbox.accountOpened("user");
  ASSERT_TRUE(epoch);
  const std::string id = inbox.write(items, inbox.ticket(), now, staging);
  const auto request = inbox.claim(id, *epoch, now);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->items.size(), 2u);
  const auto* copy = request->items[0].as<ShareInbox::Item::File>();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->url.lastPathComponent(), "Song.mp3");
  EXPECT_EQ(test::readFile(copy->url.path()), song);
  EXPECT_EQ(request->items[1], ShareInbox::Item::unsupported("report.pdf"));
  // The shared originals are left as they were.
  EXPECT_EQ(test::readFile(dir / "shared/Song.mp3"), song);
  EXPECT_EQ(dir.tree("shared"), (std::vector<std::string>{"Song.mp3:" + std::to_string(song.size()), "report.pdf:8"}));
}

// A location that stands for a local file (a trashed file, renamed there on
// a collision): the file is read, and named by the location. A target that
// is not media is unsupported under the location's name, even where that
// name reads as media, and no file of that name is ever read in its place.
TEST(SharedItemReaderEndToEndTest, ATargetIsReadAsItsFileUnderTheLocationsName) {
  test::TempDir dir;
  const std::string song = "RIFF a trashed take";
  dir.write("Trash/files/Take.2.wav", song);
  dir.write("Trash/files/notes.2.txt", "plain words");
  dir.write("Take.wav", "the other take, not shared");
  const ShareInbox inbox(dir.url("container/ShareInbox"), dir.url("snapshots"));
  const Url staging = dir.url("staging");
  const std::int64_t budget = inbox.limits().maxTotalBytes;

  const auto media = SharedItemReader::item(
      {host::targetFileItemProvider(dir.fileUrl("Trash/files/Take.2.wav"), "audio/x-wav", "Take.wav")}, inbox, staging,
      budget);
  ASSERT_TRUE(media);
  const auto* staged = media->item.as<ShareInbox::Item::File>();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->url.lastPathComponent(), "Take.wav");
  EXPECT_EQ(test::readFile(staged->url.path()), song);
  EXPECT_EQ(media->bytes, static_cast<std::int64_t>(song.size()));

  for (const char* shownAs : {"notes.txt", "Take.wav"}) {
    SCOPED_TRACE(shownAs);
    const auto other = SharedItemReader::item(
        {host::targetFileItemProvider(dir.fileUrl("Trash/files/notes.2.txt"), "text/plain", shownAs)}, inbox, staging,
        budget);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->item, ShareInbox::Item::unsupported(shownAs));
    EXPECT_EQ(other->bytes, 0);
  }
}

}  // namespace
}  // namespace orvane
