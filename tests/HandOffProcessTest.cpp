// The hand-off between processes: a writer and a claimer on one inbox, two
// claimers racing for the same requests, and a claim racing sweeps and
// discards. The only coordination is the file system's.
#include "HandOffFixture.hpp"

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

// Children wait on the start pipe so they begin together: every child blocks
// until the parent closes its end.
class StartLine {
 public:
  StartLine() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~StartLine() {
    release();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  void release() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }
  void waitInChild() {
    release();
    char byte;
    while (::read(fds_[0], &byte, 1) > 0) {
    }
  }

 private:
  int fds_[2];
};

struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Forks a child that runs `body` after the start line is released and sends
// back what it returns. A throw exits with 2; nothing of GoogleTest runs there.
Child spawn(StartLine& start, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    start.waitInChild();
    int code = 0;
    try {
      const std::string out = body();
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// What the child sent, once it has ended normally.
std::string finish(const Child& child) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(child.output);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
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
  const Child writer = spawn(start, [&] {
    ::close(ids[0]);
    for (int i = 0; i < count; ++i) {
      const std::string line = inbox.write(items(), inbox.ticket(), clock::now()) + "\n";
      if (::write(ids[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::string("short");
    }
    return std::string();
  });
  ::close(ids[1]);
  const Child claimer = spawn(start, [&] {
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return claimAll(inbox, lines(received), epoch, filesPerRequest);
  });
  ::close(ids[0]);
  start.release();

  EXPECT_EQ(finish(writer), "");
  const std::vector<std::string> delivered = lines(finish(claimer));
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(count));
  for (const std::string& line : delivered) EXPECT_TRUE(ShareInbox::isRequestId(line)) << line;
  expectStateFoldersEmpty();
  expectSnapshotsOf({delivered.begin(), delivered.end()});
}

TEST_F(HandOffProcessTest, TwoClaimersDeliverEachRequestExactlyOnce) {
  filesPerRequest = 1;
  const std::vector<std::string> ids = writeRequests(200);
  StartLine start;
  const Child first = spawn(start, [&] { return claimAll(inbox, ids, epoch, filesPerRequest); });
  const Child second = spawn(start, [&] { return claimAll(inbox, ids, epoch, filesPerRequest); });
  start.release();

  const std::vector<std::string> a = lines(finish(first));
  const std::vector<std::string> b = lines(finish(second));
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
    const Child claimer = spawn(start, [&] { return claimAll(inbox, ids, epoch, filesPerRequest); });
    const Child sweeper = spawn(start, [&] {
      for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        disturber.discard(*id);
        disturber.sweep(clock::now() + 1e6);
      }
      return std::string();
    });
    start.release();

    const std::vector<std::string> got = lines(finish(claimer));
    EXPECT_EQ(finish(sweeper), "");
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
