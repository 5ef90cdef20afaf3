// Races between processes on one inbox: eight claimers over the same
// requests, claims against sweeps, discards and closing the account, and an
// adversary that swaps the inbox's entries for links to files outside it
// while claims run. The only coordination is the file system's.
#include "Evidence.hpp"
#include "support/Processes.hpp"

#include "support/TempDir.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::Ended;
using test::StartLine;

constexpr std::int64_t fileSize = 4096;

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
      sources.push_back(reliability::writePatternFile(dir / "sources", fileSize + seed, seed));
    }
    epoch = *inbox.accountOpened("K");
  }

  // A text that says how many files follow, then the files.
  std::vector<ShareInbox::Item> items(std::mt19937& random, int files) const {
    std::vector<ShareInbox::Item> out{ShareInbox::Item::text("files " + std::to_string(files))};
    for (int i = 0; i < files; ++i) {
      out.push_back(ShareInbox::Item::file(Url::fileUrl(sources[random() % sources.size()].string())));
    }
    return out;
  }

  // Checks one delivery: its text names the number of files written, every
  // file is a whole copy that never came from outside the inbox. Returns
  // "whole <id>", "part <id>" (fewer files than written) or "bad <id> ...".
  static std::string judgeDelivery(const ShareInbox::Request& request) {
    int files = 0;
    int written = -1;
    std::string problems;
    for (const ShareInbox::Item& item : request.items) {
      if (const auto* text = item.as<ShareInbox::Item::Text>()) {
        std::sscanf(text->text.c_str(), "files %d", &written);
      } else if (const auto* file = item.as<ShareInbox::Item::File>()) {
        ++files;
        const std::string content = test::readFile(file->url.path());
        if (content.starts_with("OUTSIDE")) problems += " outside content in " + file->url.path();
        if (std::string problem = reliability::patternProblem(file->url.path()); !problem.empty()) {
          problems += " " + file->url.path() + ": " + problem;
        }
      }
    }
    if (written < 0) problems += " the text is missing";
    if (!problems.empty()) return "bad " + request.id + problems;
    return (files == written ? "whole " : "part ") + request.id;
  }

  // Claims `id` and checks the delivery and the descriptors; "" when there
  // was nothing to deliver.
  std::string claimAndJudge(const std::string& id) const {
    const int descriptors = test::openDescriptorCount();
    const std::optional<ShareInbox::Request> request = inbox.claim(id, inbox.ticket().epoch, clock::now());
    std::string out;
    if (test::openDescriptorCount() != descriptors) out += "leak claim " + id + "\n";
    if (request) out += judgeDelivery(*request) + "\n";
    return out;
  }

  std::vector<std::string> pendingIds() const {
    std::vector<std::string> ids;
    std::error_code error;
    for (auto it = fs::directory_iterator(dir / "ShareInbox" / "pending", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      ids.push_back(it->path().filename().string());
    }
    return ids;
  }

  bool stopped() const { return fs::exists(dir / "stop"); }

  // Claims whatever is pending until the stop file appears, then once more.
  std::string claimUntilStopped() const {
    std::string out;
    for (bool last = false; !last;) {
      last = stopped();
      for (const std::string& id : pendingIds()) out += claimAndJudge(id);
    }
    return out;
  }

  // Runs `call` and reports a descriptor it left open.
  static std::string withoutLeak(const char* what, const std::function<void()>& call) {
    const int descriptors = test::openDescriptorCount();
    call();
    return test::openDescriptorCount() == descriptors ? "" : std::string("leak ") + what + "\n";
  }

  struct Tally {
    std::map<std::string, int> delivered;  // id -> deliveries
    int whole = 0;
    int part = 0;
    std::vector<std::string> problems;
  };

  static void collect(const Ended& ended, const char* who, Tally& tally) {
    if (!ended.exitedCleanly()) tally.problems.push_back(std::string(who) + " ended with " + ended.describe());
    for (const std::string& line : test::lines(ended.output)) {
      if (line.starts_with("whole ")) {
        ++tally.whole;
        ++tally.delivered[line.substr(6)];
      } else if (line.starts_with("part ")) {
        ++tally.part;
        ++tally.delivered[line.substr(5)];
      } else {
        tally.problems.push_back(std::string(who) + ": " + line);
      }
    }
  }

  static void expectNoProblems(const Tally& tally) {
    EXPECT_TRUE(tally.problems.empty());
    for (std::size_t i = 0; i < tally.problems.size() && i < 20; ++i) ADD_FAILURE() << tally.problems[i];
    for (const auto& [id, count] : tally.delivered) EXPECT_EQ(count, 1) << id << " delivered more than once";
  }

  enum class Removal { sweep, accountClosed, discard };

  // Sweeps everything away, discards, or closes the account, at random, one
  // of `removals` at a time. Its sweeps keep off the claimers' snapshots,
  // which are checked after each claim returns.
  std::string removeAtRandom(std::uint32_t seed, const std::vector<Removal>& removals) const {
    const ShareInbox remover(dir.url("ShareInbox"), dir.url("RemoverSnapshots"));
    std::mt19937 random(seed);
    std::string out;
    while (!stopped()) {
      switch (removals[random() % removals.size()]) {
        case Removal::sweep:
          out += withoutLeak("sweep", [&] { remover.sweep(clock::now() + 2 * ShareInbox::maxAge); });
          break;
        case Removal::accountClosed:
          out += withoutLeak("accountClosed", [&] { remover.accountClosed(); });
          break;
        case Removal::discard: {
          const std::vector<std::string> ids = pendingIds();
          if (!ids.empty()) {
            const std::string id = ids[random() % ids.size()];
            out += withoutLeak("discard", [&] { remover.discard(id); });
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    return out;
  }

  // A writer of `count` requests, two claimers, a remover and, when given,
  // one more process, until the writer is done.
  struct Race {
    Ended written;
    Ended removed;
    Ended other;
    Tally tally;
  };
  Race race(int count, const std::vector<Removal>& removals, std::uint32_t seed,
            const std::function<std::string()>& other = {}) {
    StartLine start;
    Child writer = test::spawn([&] { return writeRequests(count, seed); }, &start);
    std::vector<Child> claimers;
    for (int claimer = 0; claimer < 2; ++claimer) {
      claimers.push_back(test::spawn([&] { return claimUntilStopped(); }, &start));
    }
    Child remover = test::spawn([&] { return removeAtRandom(seed + 1, removals); }, &start);
    std::optional<Child> third;
    if (other) third = test::spawn(other, &start);
    start.release();
    Race out;
    out.written = test::finish(writer);
    dir.write("stop", "");
    for (Child& claimer : claimers) collect(test::finish(claimer), "claimer", out.tally);
    out.removed = test::finish(remover);
    if (third) out.other = test::finish(*third);
    return out;
  }

  static constexpr std::initializer_list<Removal> everyRemoval = {Removal::sweep, Removal::accountClosed,
                                                                  Removal::discard, Removal::discard};

  std::string writeRequests(int count, std::uint32_t seed) const {
    std::mt19937 random(seed);
    std::string out;
    for (int i = 0; i < count; ++i) {
      try {
        out += inbox.write(items(random, 1 + static_cast<int>(random() % 3)), inbox.ticket(), clock::now()) + "\n";
      } catch (const std::exception&) {
        // Closing the account may empty "writing" under the writer.
      }
    }
    return out;
  }

  test::TempDir dir;
  ShareInbox inbox{dir.url("ShareInbox"), dir.url("ShareSnapshots")};
  std::vector<fs::path> sources;
  std::string epoch;
};

TEST_F(RaceTest, EightClaimersDeliverEachOfAThousandRequestsOnce) {
  constexpr int count = 1000;
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(inbox.write(items(random, 1), ShareInbox::Ticket{epoch}, clock::now()));

  StartLine start;
  std::vector<Child> claimers;
  for (std::uint32_t claimer = 0; claimer < 8; ++claimer) {
    claimers.push_back(test::spawn(
        [&, claimer] {
          std::vector<std::string> order = ids;
          std::shuffle(order.begin(), order.end(), std::mt19937(claimer));
          std::string out;
          for (const std::string& id : order) out += claimAndJudge(id);
          return out;
        },
        &start));
  }
  start.release();
  Tally tally;
  for (Child& claimer : claimers) collect(test::finish(claimer), "claimer", tally);

  expectNoProblems(tally);
  EXPECT_EQ(tally.delivered.size(), ids.size());
  EXPECT_EQ(tally.whole, count);
  EXPECT_TRUE(dir.tree("ShareInbox/pending").empty());
  EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
  std::cout << "race 8 claimers: " << count << " requests, " << tally.whole << " delivered once each\n";
}

TEST_F(RaceTest, ClaimsAgainstSweepsDiscardsAndClosingTheAccount) {
  const Race result = race(400, everyRemoval, 11);
  EXPECT_TRUE(result.written.exitedCleanly()) << result.written.describe();
  EXPECT_TRUE(result.removed.exitedCleanly()) << result.removed.describe();
  EXPECT_EQ(result.removed.output, "");
  expectNoProblems(result.tally);
  // A removal never takes a request a running claim holds: no delivery
  // misses files.
  EXPECT_EQ(result.tally.part, 0);
  const reliability::RequestCheck pending =
      reliability::checkRequests(dir / "ShareInbox" / "pending", ShareInbox::Limits::standard);
  EXPECT_TRUE(pending.violations.empty()) << pending.violations.front();
  EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
  std::cout << "race claims against removals: " << test::lines(result.written.output).size() << " written, "
            << result.tally.whole << " delivered whole, " << result.tally.part
            << " delivered with files a removal took away first\n";
}

// Closing the account while a claim runs: the claim gets each request whole
// or not at all, because a removal renames the request out of "pending"
// before it removes anything.
TEST_F(RaceTest, ClosingTheAccountNeverStripsFilesFromADelivery) {
  const Race result = race(400, {Removal::accountClosed}, 29);
  expectNoProblems(result.tally);
  EXPECT_EQ(result.tally.part, 0) << "of " << result.tally.whole + result.tally.part << " deliveries";
}

// Claims racing one another, takeovers of requests that ended claims left in
// "claimed" (some beside the snapshot folder they had begun), and a claimer
// whose snapshots folder is unusable, so that it gives back every request it
// takes: each request is delivered exactly once, whole, and none is left.
TEST_F(RaceTest, ClaimsTakeoversAndGiveBacksDeliverEachRequestOnce) {
  constexpr int count = 150;
  std::mt19937 random(31);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(inbox.write(items(random, 1), ShareInbox::Ticket{epoch}, clock::now()));
  dir.mkdir("ShareInbox/claimed");
  for (int i = 0; i < count; i += 3) {
    fs::rename(dir / "ShareInbox/pending" / ids[i], dir / "ShareInbox/claimed" / ids[i]);
    if (i % 2 == 0) dir.write("ShareSnapshots/" + ids[i] + "/1/begun", "part");
  }
  dir.write("Unusable", "a file where a snapshots folder should be");

  StartLine start;
  std::vector<Child> claimers;
  for (std::uint32_t claimer = 0; claimer < 4; ++claimer) {
    claimers.push_back(test::spawn(
        [&, claimer] {
          std::vector<std::string> order = ids;
          std::shuffle(order.begin(), order.end(), std::mt19937(claimer));
          std::string out;
          for (int pass = 0; pass < 3; ++pass) {
            for (const std::string& id : order) out += claimAndJudge(id);
          }
          return out;
        },
        &start));
  }
  Child giver = test::spawn(
      [&] {
        const ShareInbox givingBack(dir.url("ShareInbox"), dir.url("Unusable"));
        std::string out;
        for (int pass = 0; pass < 3; ++pass) {
          for (const std::string& id : ids) {
            if (givingBack.claimWithReason(id, epoch, clock::now()).request) out += "delivered " + id + "\n";
          }
        }
        return out;
      },
      &start);
  start.release();
  Tally tally;
  for (Child& claimer : claimers) collect(test::finish(claimer), "claimer", tally);
  const Ended gave = test::finish(giver);
  EXPECT_TRUE(gave.exitedCleanly()) << gave.describe();
  EXPECT_EQ(gave.output, "");
  // What the racers left waiting (held at the moment they looked): claimed now.
  for (const std::string& id : ids) {
    if (!tally.delivered.contains(id)) collect(Ended{claimAndJudge(id)}, "last claim", tally);
  }

  expectNoProblems(tally);
  EXPECT_EQ(tally.delivered.size(), ids.size());
  EXPECT_EQ(tally.whole, count);
  EXPECT_TRUE(dir.tree("ShareInbox/pending").empty());
  EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
  std::cout << "race takeovers and give-backs: " << count << " requests, " << tally.whole
            << " delivered once each\n";
}

// An account opened while another process still closes the last one: the
// close has replaced the record and is emptying "writing" (full of what
// killed writers left) when the account opens again and a share is written
// under it. That share is the open account's, and the close must not take
// it with the closed account's leftovers.
TEST_F(RaceTest, AnAccountOpenedWhileTheLastOneClosesKeepsItsShares) {
  for (int i = 0; i < 3000; ++i) {
    char name[37];
    std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000", i);
    dir.write("ShareInbox/writing/" + std::string(name) + "/files/0/left", "x");
  }
  Child closer = test::spawn([&] {
    inbox.accountClosed();
    return std::string();
  });
  while (inbox.ticket().epoch == epoch) std::this_thread::yield();
  const std::optional<std::string> reopened = inbox.accountOpened("K");
  ASSERT_TRUE(reopened);
  const std::string id = inbox.write({ShareInbox::Item::text("after")}, inbox.ticket(), clock::now());
  const bool closing = !dir.tree("ShareInbox/writing").empty();
  const Ended closed = test::finish(closer);
  ASSERT_TRUE(closed.exitedCleanly()) << closed.describe();
  if (!closing) GTEST_SKIP() << "the close ended before the share was written";
  EXPECT_EQ(inbox.ticket().epoch, *reopened);
  const ShareInbox::ClaimOutcome outcome = inbox.claimWithReason(id, *reopened, clock::now());
  EXPECT_TRUE(outcome.request) << ShareInbox::describe(outcome.reason);
}

// Outside the inbox: a secret file, a manifest and a request folder and a
// "files" folder that would pass every check of the claim.
class Outside {
 public:
  explicit Outside(const test::TempDir& dir) : folder(dir / "outside") {
    const std::string name = reliability::patternName(fileSize, 0);
    dir.write("outside/secret.bin", "OUTSIDE secret");
    dir.write("outside/files/0/" + name, "OUTSIDE item");
    dir.write("outside/request/files/0/" + name, "OUTSIDE request item");
    const std::string manifest = "{\"version\":4,\"created\":" + std::to_string(clock::now()) +
                                 ",\"epoch\":\"EPOCH\",\"items\":[{\"text\":\"files 1\"},{\"file\":\"0/" + name +
                                 "\"}]}";
    dir.write("outside/manifest.json", manifest);
    dir.write("outside/request/request.json", manifest);
    contents = {"OUTSIDE secret", "OUTSIDE item", "OUTSIDE request item"};
    print = reliability::fingerprint(folder);
  }

  fs::path folder;
  std::vector<std::string> contents;
  std::string print;
};

// A folder opened without following a link at its last component; the
// adversary reaches every entry through such folders, so none of its own
// renames can pass through a link it left behind.
class Folder {
 public:
  Folder(int at, const std::string& name) : fd_(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string anyEntry() const {
    std::string found;
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr) {
      while (const dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] != '.') found = entry->d_name;
      }
      ::closedir(stream);
    }
    return found;
  }

 private:
  int fd_;
};

// Swaps entry `name` of `folder` for a link to `outside`, waits a moment,
// and puts the entry back. Every step may fail: the claim, a sweep or a
// discard may take the request meanwhile.
void swapEntry(const Folder& folder, const std::string& name, const fs::path& outside, std::mt19937& random) {
  if (!folder || name.empty()) return;
  const std::string aside = "." + name + ".aside";
  if (::renameat(folder.fd(), name.c_str(), folder.fd(), aside.c_str()) != 0) return;
  if (::symlinkat(outside.c_str(), folder.fd(), name.c_str()) == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    ::unlinkat(folder.fd(), name.c_str(), 0);
  }
  ::renameat(folder.fd(), aside.c_str(), folder.fd(), name.c_str());
}

// Swaps one entry of request `id` in `state` for a link to outside: the
// request folder, its manifest, its "files" folder, an item folder or an
// item file.
void swapForALink(const Folder& state, const std::string& id, const Outside& outside, std::mt19937& random) {
  const Folder request(state.fd(), id);
  const Folder files(request.fd(), "files");
  const Folder item(files.fd(), "0");
  switch (random() % 5) {
    case 0: return swapEntry(state, id, outside.folder / "request", random);
    case 1: return swapEntry(request, "request.json", outside.folder / "manifest.json", random);
    case 2: return swapEntry(request, "files", outside.folder / "files", random);
    case 3: return swapEntry(files, "0", outside.folder / "files" / "0", random);
    default: return swapEntry(item, item.anyEntry(), outside.folder / "secret.bin", random);
  }
}

TEST_F(RaceTest, AnAdversarysLinksNeverLeadAClaimOrARemovalOutside) {
  const Outside outside(dir);
  const Race result = race(300, everyRemoval, 17, [&] {
    std::mt19937 random(23);
    int swaps = 0;
    while (!stopped()) {
      const Folder root(AT_FDCWD, (dir / "ShareInbox").string());
      for (const char* name : {"pending", "claimed"}) {
        const Folder state(root.fd(), name);
        std::error_code error;
        for (auto it = fs::directory_iterator(dir / "ShareInbox" / name, error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
          const std::string id = it->path().filename().string();
          if (id.starts_with(".")) continue;
          swapForALink(state, id, outside, random);
          ++swaps;
        }
      }
      // A snapshot folder put in place before the claim makes it.
      const std::vector<std::string> ids = pendingIds();
      if (!ids.empty()) {
        std::error_code ignored;
        fs::create_directories(dir / "ShareSnapshots", ignored);
        fs::create_directory_symlink(outside.folder / "request", dir / "ShareSnapshots" / ids[random() % ids.size()],
                                     ignored);
      }
    }
    return "swaps " + std::to_string(swaps) + "\n";
  });
  EXPECT_TRUE(result.written.exitedCleanly() && result.removed.exitedCleanly() && result.other.exitedCleanly());
  EXPECT_EQ(result.removed.output, "");
  const Tally& tally = result.tally;
  expectNoProblems(tally);
  EXPECT_EQ(reliability::fingerprint(outside.folder), outside.print) << "something outside the inbox changed";
  int snapshotFiles = 0;
  for (const fs::path& file : reliability::regularFilesBelow(dir / "ShareSnapshots")) {
    ++snapshotFiles;
    const std::string content = test::readFile(file);
    EXPECT_EQ(std::count(outside.contents.begin(), outside.contents.end(), content), 0)
        << file << " holds an outside file's content";
    EXPECT_FALSE(content.starts_with("OUTSIDE")) << file;
  }
  std::cout << "race adversary: " << test::lines(result.written.output).size() << " written, "
            << result.other.output.substr(0, result.other.output.size() - 1) << ", "
            << tally.whole << " delivered whole, " << tally.part << " with files taken away, " << snapshotFiles
            << " snapshot files, none from outside\n";
}

}  // namespace
}  // namespace orvane
