// The real orvane-share, staging a large file, against SIGKILL at random
// moments, against SIGINT, SIGTERM and SIGHUP, and against other shares
// cleaning up while it stages. Whatever a dead share left in the temporary
// folder, the next share removes; an interrupted share leaves nothing; a
// running share's staging folder is never taken.
//
// ORVANE_STAGING_KILLS (default 100) and ORVANE_STAGING_MIB (the file's size,
// default 64) lengthen the kill loop (scripts/reliability staging).
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

bool isStagingName(const std::string& name) { return uuid::parse(name) == name; }

bool running(const test::Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

class StagingKill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("home");
    dir.mkdir("system");
    dir.mkdir("logs");
    dir.mkdir("bin");
    fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
    // Outside the bundle: no application opens the link, so a share that
    // runs to its end discards its request.
    fs::copy_file(ORVANE_SHARE_EXECUTABLE, loose);
    bigBytes = static_cast<std::int64_t>(setting("ORVANE_STAGING_MIB", 64)) << 20;
    dir.writeSized("big.mp3", bigBytes);
  }

  std::vector<std::string> environment() const { return test::desktopUserEnvironment(dir.path(), received); }

  // Starts `program` with `arguments` in the test's folder; its outputs go to
  // logs/<n>.out and logs/<n>.err.
  test::Child start(const fs::path& program, const std::vector<std::string>& arguments) {
    const std::string log = (dir / "logs" / std::to_string(++runs)).string();
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = environment();
    lastErr = log + ".err";
    return test::spawn([&, log] {
      std::vector<char*> args;
      for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
      args.push_back(nullptr);
      std::vector<char*> variables;
      for (const std::string& variable : env) variables.push_back(const_cast<char*>(variable.c_str()));
      variables.push_back(nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open((log + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(dir.path().c_str()) != 0) {
        return std::string("cannot set up the child");
      }
      ::execve(args[0], args.data(), variables.data());
      return std::string("cannot run ") + args[0];
    });
  }

  test::Ended run(const fs::path& program, const std::vector<std::string>& arguments) {
    test::Child child = start(program, arguments);
    return test::finish(child, 60s);
  }

  fs::path temporary() const { return dir / tmp; }
  std::string inbox() const { return "home/data/" + std::string(config::appGroup) + "/ShareInbox"; }

  // The staging folders in the temporary folder.
  std::set<std::string> stagingFolders() const {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(temporary(), error), end; !error && it != end; it.increment(error)) {
      if (isStagingName(it->path().filename())) names.insert(it->path().filename());
    }
    return names;
  }

  // A staging folder not in `before` in which staging has begun (it holds a
  // folder), if any.
  std::optional<std::string> stagingBegun(const std::set<std::string>& before) const {
    for (const std::string& name : stagingFolders()) {
      if (before.count(name) != 0) continue;
      std::error_code error;
      for (fs::directory_iterator it(temporary() / name, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error)) return name;
      }
    }
    return std::nullopt;
  }

  // Waits until `child` has begun staging in a folder not in `before`; absent
  // when it ended first.
  std::optional<std::string> waitForStaging(const test::Child& child, const std::set<std::string>& before) const {
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      if (auto name = stagingBegun(before)) return name;
      if (!running(child)) return std::nullopt;
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }

  // Waits until `child` has begun staging in a new folder and stops it there
  // (SIGSTOP); the folder's name, or absent when the child ended first.
  std::optional<std::string> stopWhileStaging(const test::Child& child) const {
    std::optional<std::string> folder = waitForStaging(child, stagingFolders());
    siginfo_t stopped{};
    if (!folder || ::kill(child.pid, SIGSTOP) != 0 ||
        ::waitid(P_PID, static_cast<id_t>(child.pid), &stopped, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
        stopped.si_code != CLD_STOPPED) {
      ADD_FAILURE() << "the share was not stopped while it staged";
      return std::nullopt;
    }
    // Consume the stop report, so that waiting for the end sees the end.
    ::waitid(P_PID, static_cast<id_t>(child.pid), &stopped, WSTOPPED);
    return folder;
  }

  std::int64_t bytesBelow(const fs::path& folder) const {
    std::int64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error)) bytes += static_cast<std::int64_t>(it->file_size(error));
    }
    return bytes;
  }

  // Entries of the temporary folder that are not staging folders, and what
  // they hold: a share must leave them all.
  void plantOthers() const {
    dir.write(tmp + "/ShareSnapshots/5e1c/0/song.mp3", "a claimed copy");
    dir.write(tmp + "/0b1c2d3e-4f50-4172-8394-a5b6c7d8e9f0/x", "not a staging name");
    dir.write(tmp + "/notes/x", "not a staging name");
  }
  std::vector<std::string> others() const {
    std::vector<std::string> left = dir.tree(tmp);
    std::erase_if(left, [](const std::string& entry) { return isStagingName(entry.substr(0, 36)); });
    return left;
  }

  void emptyTheInbox() const {
    for (const char* state : {"/pending", "/writing"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(dir / (inbox() + state), error)) fs::remove_all(entry, error);
    }
  }

  test::TempDir dir;
  // The program's temporary folder, relative to `dir`.
  const std::string tmp = "home/data/" + std::string(config::appGroup) + "/tmp/orvane-share";
  const fs::path loose = dir / "bin/orvane-share";
  const fs::path received = dir / "received.json";
  std::int64_t bigBytes = 0;
  int runs = 0;
  std::string lastErr;
};

// SIGKILL at random moments while the share stages: each next share removes
// what the dead one left, and after the loop one more share leaves no folder
// of a dead share (and every entry that is not a staging folder).
TEST_F(StagingKill, NoDeadSharesFolderOutlivesTheNextShare) {
  const int kills = setting("ORVANE_STAGING_KILLS", 100);
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  RecordProperty("seed", std::to_string(seed));

  // How long a share runs on once staging has begun; kills fall in the first
  // three quarters of it, where the copy is.
  test::Child calibration = start(loose, {"--no-sheet", "big.mp3"});
  ASSERT_TRUE(waitForStaging(calibration, {})) << "staging never began";
  const auto begun = Clock::now();
  test::finish(calibration, 60s);
  const auto span = std::max<std::chrono::microseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun), 1ms);
  plantOthers();
  const std::vector<std::string> planted = others();

  int killedStaging = 0;
  int notSeen = 0;
  int endedFirst = 0;
  int leftByKills = 0;
  std::size_t mostFound = 0;
  std::int64_t mostBytes = 0;
  const auto loopStart = Clock::now();
  for (int round = 0; round < kills; ++round) {
    const std::set<std::string> before = stagingFolders();
    mostFound = std::max(mostFound, before.size());
    mostBytes = std::max(mostBytes, bytesBelow(temporary()) - bytesBelow(temporary() / "ShareSnapshots"));
    test::Child child = start(loose, {"--no-sheet", "big.mp3"});
    const std::optional<std::string> staging = waitForStaging(child, before);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() * 3 / 4 + 1)));
    ::kill(child.pid, SIGKILL);
    const test::Ended ended = test::finish(child, 60s);
    if (!staging) ++notSeen;
    if (staging && !WIFSIGNALED(ended.status)) ++endedFirst;
    if (staging && WIFSIGNALED(ended.status)) {
      ++killedStaging;
      if (fs::exists(temporary() / *staging)) ++leftByKills;
    }
    emptyTheInbox();
  }
  const auto loopTime = Clock::now() - loopStart;
  const std::size_t beforeLast = stagingFolders().size();

  const test::Ended last = run(loose, {"--no-sheet", "https://example.com/after"});
  EXPECT_TRUE(WIFEXITED(last.status)) << last.describe();
  EXPECT_EQ(stagingFolders(), std::set<std::string>{});
  EXPECT_EQ(others(), planted);
  // The loop must have killed shares while they staged, and some of those
  // must have left a folder behind, or it proved nothing.
  EXPECT_GE(killedStaging, kills / 4);
  EXPECT_GT(leftByKills, 0);
  std::printf("staging kill loop: %d SIGKILLs of shares staging %lld MiB (seed %u) in %.1f s: %d while staging "
              "(%d ended first, %d never began), %d left a staging folder; at most %zu folders (%lld MiB) found by "
              "a share starting; %zu before the last share, %zu after it\n",
              kills, static_cast<long long>(bigBytes >> 20), seed, std::chrono::duration<double>(loopTime).count(),
              killedStaging, endedFirst, notSeen, leftByKills, mostFound,
              static_cast<long long>(mostBytes >> 20), beforeLast, stagingFolders().size());
}

// The first SIGINT, SIGTERM or SIGHUP cancels the share once the file in
// hand is staged: no staging folder, nothing in "writing" or "pending". A
// second signal ends it at once; the next share removes what it left. The
// share is held still by SIGSTOP in the middle of its copy while the signals
// are sent, so they arrive there whatever the machine's speed.
TEST_F(StagingKill, AnInterruptedShareLeavesNothing) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::Child child = start(loose, {"--no-sheet", "big.mp3"});
    ASSERT_TRUE(stopWhileStaging(child));
    ::kill(child.pid, signal);
    ::kill(child.pid, SIGCONT);
    const test::Ended ended = test::finish(child, 60s);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << ended.describe();
    EXPECT_NE(test::readFile(lastErr).find("share: cancelled"), std::string::npos) << test::readFile(lastErr);
    EXPECT_EQ(dir.tree(tmp), std::vector<std::string>{});
    EXPECT_EQ(dir.tree(inbox() + "/writing"), std::vector<std::string>{});
    EXPECT_EQ(dir.tree(inbox() + "/pending"), std::vector<std::string>{});
  }

  // Both pending when the share goes on: one of them cancels, the other
  // meets its default action. Which is which depends on the threads they
  // are delivered to, so either may be the one that ends the share.
  test::Child child = start(loose, {"--no-sheet", "big.mp3"});
  ASSERT_TRUE(stopWhileStaging(child));
  ::kill(child.pid, SIGINT);
  ::kill(child.pid, SIGTERM);
  ::kill(child.pid, SIGCONT);
  const test::Ended ended = test::finish(child, 60s);
  EXPECT_TRUE(WIFSIGNALED(ended.status) && (WTERMSIG(ended.status) == SIGTERM || WTERMSIG(ended.status) == SIGINT))
      << ended.describe();
  EXPECT_EQ(stagingFolders().size(), 1u);
  const test::Ended next = run(loose, {"--no-sheet", "https://example.com/next"});
  EXPECT_TRUE(WIFEXITED(next.status)) << next.describe();
  EXPECT_EQ(stagingFolders(), std::set<std::string>{});
}

// Shares that start while another one stages (held still by SIGSTOP in the
// middle of its copy) remove the folder of a dead share and never the
// running one's: it goes on to deliver its whole file.
TEST_F(StagingKill, ACleanUpNeverTakesTheFolderOfARunningShare) {
  const test::Ended login = run(ORVANE_INBOX_EXECUTABLE, {"login", "demo-user"});
  ASSERT_TRUE(login.exitedCleanly()) << login.describe();
  test::Child staging = start(ORVANE_SHARE_EXECUTABLE, {"--no-sheet", "big.mp3"});
  const std::optional<std::string> folder = stopWhileStaging(staging);
  ASSERT_TRUE(folder);
  const std::string dead = uuid::randomString();
  dir.write(tmp + "/" + dead + "/5e1c/song.mp3", "left by a killed share");
  const std::vector<std::string> held = dir.tree(tmp + "/" + *folder);

  std::vector<test::Child> cleaners;
  for (int i = 0; i < 4; ++i) cleaners.push_back(start(loose, {"--no-sheet"}));
  for (test::Child& cleaner : cleaners) {
    const test::Ended ended = test::finish(cleaner, 60s);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << ended.describe();
  }
  EXPECT_EQ(stagingFolders(), std::set<std::string>{*folder});
  EXPECT_EQ(dir.tree(tmp + "/" + *folder), held);

  ASSERT_EQ(::kill(staging.pid, SIGCONT), 0);
  const test::Ended ended = test::finish(staging, 60s);
  ASSERT_TRUE(ended.exitedCleanly()) << ended.describe() << test::readFile(lastErr);
  const auto deadline = Clock::now() + 30s;
  while (!fs::exists(received) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const boost::json::value request = boost::json::parse(test::readFile(received));
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << request;
  const fs::path copy = std::string(items[0].at("file").as_string());
  EXPECT_EQ(copy.filename(), "big.mp3");
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copy)), bigBytes);
  EXPECT_EQ(stagingFolders(), std::set<std::string>{});
}

}  // namespace
}  // namespace orvane
