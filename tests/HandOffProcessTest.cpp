// The hand-off between processes: a writer and a claimer on one inbox, two
// claimers racing for the same requests, and a claim racing sweeps and
// discards. The only coordination is the file system's.
#include "support/InboxFolder.hpp"
#include "support/Processes.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test::Child;
using test::StartLine;
using test::lines;

// What the child sent, once it has ended normally.
std::string outputOf(Child& child) {
  const test::Ended ended = test::finish(child);
  EXPECT_TRUE(ended.exitedCleanly()) << ended.describe();
  return ended.output;
}

constexpr std::int64_t fileSize(int file) { return 4096 + file; }

// Claims each identifier and checks every delivered file against the sizes
// it was written with. Returns the delivered identifiers, one a line, or
// "bad <id>" for a delivery that is not whole.
std::string claimAll(const ShareInbox& inbox, const std::vector<std::string>& ids, std::string_view epoch,
                     int filesPerRequest) {
  std::string out;
  for (const std::string& id : ids) {
    const std::optional<ShareInbox::Request> request = inbox.claim(id, epoch, clock::now());
    if (!request) continue;
    bool whole = request->id == id && request->items.size() <= static_cast<std::size_t>(filesPerRequest) + 1;
    for (const ShareInbox::Item& item : request->items) {
      const auto* file = item.as<ShareInbox::Item::File>();
      if (!file) continue;
      const fs::path path = file->url.path();
      const int index = std::stoi(path.parent_path().filename().string());
      std::error_code error;
      whole = whole && fs::is_regular_file(fs::symlink_status(path)) &&
              static_cast<std::int64_t>(fs::file_size(path, error)) == fileSize(index - 1) && !error;
    }
    out += (whole ? "" : "bad ") + id + "\n";
  }
  return out;
}

class HandOffProcessTest : public test::InboxTest {
 protected:
  void SetUp() override {
    epoch = *inbox.accountOpened("K", std::nullopt);
    for (int file = 0; file < maxFilesPerRequest; ++file) {
      dir.writeSized("source/f" + std::to_string(file), fileSize(file));
    }
  }

  // A text then `filesPerRequest` files, written as the extension does.
  std::vector<ShareInbox::Item> items() const {
    std::vector<ShareInbox::Item> out{ShareInbox::Item::text("shared")};
    for (int file = 0; file < filesPerRequest; ++file) {
      out.push_back(ShareInbox::Item::file(dir.fileUrl("source/f" + std::to_string(file))));
    }
    return out;
  }

  std::vector<std::string> writeRequests(int count) const {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(inbox.write(items(), inbox.ticket(), clock::now()));
    return ids;
  }

  // Every snapshot folder holds exactly the files of a whole delivery.
  void expectSnapshotsOf(const std::set<std::string>& delivered) const {
    std::set<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(snapshots())) {
      folders.insert(entry.path().filename().string());
      EXPECT_EQ(tree("ShareSnapshots/" + entry.path().filename().string()).size(), 2u * filesPerRequest);
    }
    EXPECT_EQ(folders, delivered);
  }

  void expectStateFoldersEmpty() const {
    for (const char* state : {"writing", "pending", "claimed"}) {
      EXPECT_TRUE(tree(std::string("ShareInbox/") + state).empty()) << state;
    }
  }

  static constexpr int maxFilesPerRequest = 8;
  int filesPerRequest = 3;
  std::string epoch;
};

TEST_F(HandOffProcessTest, WriterAndClaimerProcesses) {
  constexpr int count = 50;
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  StartLine start;
  // The writer publishes each request before it names it to the claimer.
  Child writer = test::spawn([&] {
    ::close(ids[0]);
    for (int i = 0; i < count; ++i) {
      const std::string line = inbox.write(items(), inbox.ticket(), clock::now()) + "\n";
      if (::write(ids[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::string("short");
    }
    return std::string();
  }, &start);
  ::close(ids[1]);
  Child claimer = test::spawn([&] {
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return claimAll(inbox, lines(received), epoch, filesPerRequest);
  }, &start);
  ::close(ids[0]);
  start.release();

  EXPECT_EQ(outputOf(writer), "");
  const std::vector<std::string> delivered = lines(outputOf(claimer));
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(count));
  for (const std::string& line : delivered) EXPECT_TRUE(ShareInbox::isRequestId(line)) << line;
  expectStateFoldersEmpty();
  expectSnapshotsOf({delivered.begin(), delivered.end()});
}

TEST_F(HandOffProcessTest, TwoClaimersDeliverEachRequestExactlyOnce) {
  filesPerRequest = 1;
  const std::vector<std::string> ids = writeRequests(200);
  StartLine start;
  Child first = test::spawn([&] { return claimAll(inbox, ids, epoch, filesPerRequest); }, &start);
  Child second = test::spawn([&] { return claimAll(inbox, ids, epoch, filesPerRequest); }, &start);
  start.release();

  const std::vector<std::string> a = lines(outputOf(first));
  const std::vector<std::string> b = lines(outputOf(second));
  std::multiset<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all, std::multiset<std::string>(ids.begin(), ids.end()));
  expectStateFoldersEmpty();
  expectSnapshotsOf({ids.begin(), ids.end()});
}

TEST_F(HandOffProcessTest, ClaimRacingSweepsAndDiscardsDeliversOnlyWholeFiles) {
  filesPerRequest = 8;
  // The disturber sweeps with its own snapshots folder: a sweep may remove
  // delivered copies any time after they are a day old, which is not a fault.
  const ShareInbox disturber(dir.url("ShareInbox"), dir.url("OtherSnapshots"));
  std::set<std::string> delivered;
  for (int round = 0; round < 25; ++round) {
    const std::vector<std::string> ids = writeRequests(8);
    StartLine start;
    Child claimer = test::spawn([&] { return claimAll(inbox, ids, epoch, filesPerRequest); }, &start);
    Child sweeper = test::spawn([&] {
      for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        disturber.discard(*id);
        disturber.sweep(clock::now() + 1e6);
      }
      return std::string();
    }, &start);
    start.release();

    const std::vector<std::string> got = lines(outputOf(claimer));
    EXPECT_EQ(outputOf(sweeper), "");
    for (const std::string& line : got) EXPECT_TRUE(ShareInbox::isRequestId(line)) << line;
    delivered.insert(got.begin(), got.end());
    expectStateFoldersEmpty();
  }
  // Requests that lost files to the race may be delivered with fewer items.
  std::set<std::string> folders;
  if (fs::exists(snapshots())) {
    for (const fs::directory_entry& entry : fs::directory_iterator(snapshots())) {
      folders.insert(entry.path().filename().string());
    }
  }
  EXPECT_EQ(folders, delivered);
}

}  // namespace
}  // namespace orvane
