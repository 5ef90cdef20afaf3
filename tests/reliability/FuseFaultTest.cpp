// The store's own data read through a real file system that misbehaves the
// way real ones may: orvane-test-fs serves the inbox with direct_io, so
// short read replies reach the kit as they are, and can fail the first read
// of a named file with EIO. The real orvane-inbox runs against it.
//   - Replies of at most 100 or 32 bytes: the manifest and the account
//     record still read whole (a short read is not the end of the file).
//   - One EIO on "request.json" or on a stored file: nothing is destroyed
//     and no file is dropped; the request is delivered whole, by that claim
//     or (given back) by the next.
//   - One EIO on the account record: login with the remembered epoch fails
//     and changes nothing; the pending request of that epoch is still
//     delivered; the ticket fails instead of answering "no account".
//   - One EIO on orvane-inbox's session: login fails and changes nothing
//     (no fresh epoch); the next login keeps the epoch and receives.
// Needs /dev/fuse and the right to mount; skips with the reason otherwise.
#include "Evidence.hpp"

#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t fileSize = 300000;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// orvane-inbox on the inbox below `top`; the snapshots folder lies on the
// plain file system beside it, so copies read the stored files through FUSE.
test::Finished inboxTool(const fs::path& top, const fs::path& home, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {ORVANE_INBOX_EXECUTABLE, "--root", (top / "ShareInbox").string(), "--snapshots",
                                   (home / "ShareSnapshots").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::RunOptions options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                                 "XDG_STATE_HOME=" + (home / "state").string()};
  return test::runProgram(argv, options);
}

// "" when `out` is the request written below: its text and one whole copy.
std::string deliveryProblem(const test::Finished& claimed) {
  if (claimed.exitCode != 0) return "nothing delivered (" + claimed.describe() + ")";
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(claimed.out, error);
  if (error || !value.is_object()) return "output is not a request";
  std::vector<std::string> texts;
  std::vector<fs::path> files;
  for (const boost::json::value& item : value.as_object().at("items").as_array()) {
    if (const auto* text = item.as_object().if_contains("text")) texts.emplace_back(std::string(text->as_string()));
    if (const auto* file = item.as_object().if_contains("file")) files.emplace_back(std::string(file->as_string()));
  }
  if (texts != std::vector<std::string>{"the text"}) return "the text is missing or altered";
  if (files.size() != 1) return std::to_string(files.size()) + " files delivered, 1 written";
  if (std::string problem = reliability::patternProblem(files[0]); !problem.empty()) return "torn copy: " + problem;
  return "";
}

// The folder `source` served at `mountPoint` by orvane-test-fs faulty with
// `options`, unmounted when the object goes.
class FaultyMount {
 public:
  FaultyMount(const fs::path& source, const fs::path& mountPoint, const std::vector<std::string>& options)
      : mount_(mountPoint) {
    fs::create_directories(mount_);
    std::vector<std::string> arguments = {ORVANE_TEST_FS, "faulty", source.string(), mount_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ORVANE_TEST_FS, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    struct stat parent {}, point {};
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (::stat(mount_.parent_path().c_str(), &parent) == 0 && ::stat(mount_.c_str(), &point) == 0 &&
          parent.st_dev != point.st_dev) {
        mounted_ = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FaultyMount() {
    if (mounted_) (void)test::runProgram({"fusermount3", "-u", mount_.string()});
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  FaultyMount(const FaultyMount&) = delete;
  FaultyMount& operator=(const FaultyMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path mount_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

std::string missingFacility() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (::geteuid() != 0) return "not root: mounting the test's FUSE file system needs root here";
  return "";
}

// An inbox with an open account and one request (a text and a file),
// written on the plain file system; the test then reads it through FUSE.
struct Prepared {
  test::TempDir dir;
  fs::path source = dir / "store";
  fs::path served = dir / "served";
  fs::path home = dir / "home";
  std::string epoch;
  std::string id;
  std::string storedName = reliability::patternName(fileSize, 3);

  Prepared() {
    const fs::path file = reliability::writePatternFile(dir / "sources", fileSize, 3);
    const test::Finished login = inboxTool(source, home, {"login", "alice"});
    if (login.exitCode != 0) throw std::runtime_error("login: " + login.err);
    epoch = firstLine(login.out);
    const test::Finished written =
        inboxTool(source, home, {"write", "--epoch", epoch, "--text", "the text", "--file", file.string()});
    if (written.exitCode != 0) throw std::runtime_error("write: " + written.err);
    id = firstLine(written.out);
  }
};

TEST(FuseFaultTest, ShortReadsAreNotTheEndOfTheFile) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  for (const char* limit : {"100", "32"}) {
    SCOPED_TRACE(std::string("replies of at most ") + limit + " bytes");
    const Prepared inbox;
    const FaultyMount mount(inbox.source, inbox.served, {"--max-read", limit});
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount the test's FUSE file system here";
    const test::Finished ticket = inboxTool(inbox.served, inbox.home, {"ticket"});
    EXPECT_EQ(firstLine(ticket.out), inbox.epoch) << "the account record did not read whole";
    EXPECT_EQ(deliveryProblem(inboxTool(inbox.served, inbox.home, {"claim", inbox.id, "--epoch", inbox.epoch})), "")
        << "the manifest or the stored file did not read whole";
  }
}

TEST(FuseFaultTest, OneReadErrorOnTheRequestDestroysNothing) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  for (const bool onManifest : {true, false}) {
    SCOPED_TRACE(onManifest ? "EIO once on request.json" : "EIO once on the stored file");
    const Prepared inbox;
    const FaultyMount mount(inbox.source, inbox.served,
                            {"--eio-once", onManifest ? std::string("request.json") : inbox.storedName});
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount the test's FUSE file system here";
    const test::Finished first = inboxTool(inbox.served, inbox.home, {"claim", inbox.id, "--epoch", inbox.epoch});
    if (first.exitCode == 0) {
      EXPECT_EQ(deliveryProblem(first), "") << "the claim that met the error delivered part of the request";
      continue;
    }
    EXPECT_TRUE(fs::exists(inbox.source / "ShareInbox" / "pending" / inbox.id) ||
                fs::exists(inbox.source / "ShareInbox" / "claimed" / inbox.id))
        << "the claim that met the error left no request waiting";
    EXPECT_EQ(deliveryProblem(inboxTool(inbox.served, inbox.home, {"claim", inbox.id, "--epoch", inbox.epoch})), "")
        << "the next claim did not deliver the request";
  }
}

TEST(FuseFaultTest, OneReadErrorOnTheAccountRecordChangesNothing) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  const Prepared inbox;
  const std::string record = test::readFile(inbox.source / "ShareInbox" / "account");
  ASSERT_FALSE(record.empty());
  const FaultyMount mount(inbox.source, inbox.served, {"--eio-once", "account"});
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount the test's FUSE file system here";
  const test::Finished opened =
      inboxTool(inbox.served, inbox.home, {"account-opened", "alice", "--remembered", inbox.epoch});
  EXPECT_NE(opened.exitCode, 0) << "accountOpened answered " << opened.out << " although the record did not read";
  EXPECT_EQ(test::readFile(inbox.source / "ShareInbox" / "account"), record) << "the record changed";
  EXPECT_EQ(deliveryProblem(inboxTool(inbox.served, inbox.home, {"claim", inbox.id, "--epoch", inbox.epoch})), "")
      << "the pending request of the remembered epoch was not delivered";
}

// The ticket of a record the machine could not read is no "no account".
TEST(FuseFaultTest, OneReadErrorOnTheAccountRecordIsNoTicket) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  const Prepared inbox;
  const FaultyMount mount(inbox.source, inbox.served, {"--eio-once", "account"});
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount the test's FUSE file system here";
  const test::Finished failed = inboxTool(inbox.served, inbox.home, {"ticket"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "orvane-inbox: ticket: the account record could not be read: system error EIO (5)\n");
  EXPECT_EQ(firstLine(inboxTool(inbox.served, inbox.home, {"ticket"}).out), inbox.epoch);
}

TEST(FuseFaultTest, OneReadErrorOnTheSessionStrandsNoShare) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  // The inbox, the snapshots and the session all lie in the served folder.
  const test::TempDir dir;
  const fs::path source = dir / "store";
  const fs::path served = dir / "served";
  const test::Finished login = inboxTool(source, source, {"login", "alice"});
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string epoch = firstLine(login.out);
  const test::Finished written = inboxTool(source, source, {"write", "--epoch", epoch, "--text", "the text"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  const std::string id = firstLine(written.out);
  const std::string record = test::readFile(source / "ShareInbox" / "account");

  const FaultyMount mount(source, served, {"--eio-once", "session"});
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount the test's FUSE file system here";
  const test::Finished failed = inboxTool(served, served, {"login", "alice"});
  EXPECT_EQ(failed.exitCode, 1) << "login answered " << failed.out << " although the session did not read";
  EXPECT_EQ(failed.err, "orvane-inbox: login: the session could not be read: system error EIO (5)\n");
  EXPECT_EQ(test::readFile(source / "ShareInbox" / "account"), record) << "the record changed";
  const test::Finished again = inboxTool(served, served, {"login", "alice"});
  EXPECT_EQ(firstLine(again.out), epoch) << "the next login did not keep the epoch";
  const std::string link = firstLine(inboxTool(served, served, {"link", id}).out);
  const test::Finished received = inboxTool(served, served, {"receive", link});
  EXPECT_EQ(received.exitCode, 0) << received.err;
}

}  // namespace
}  // namespace orvane
