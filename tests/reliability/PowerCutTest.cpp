// Power cuts beneath a real file system. The file system (ext4, XFS, btrfs)
// lives on a loop device over an image that orvane-test-fs serves and logs:
// every block write and every flush, in the order they reached the device,
// with a mark each time an operation of the workload returned. The workload
// is the real orvane-inbox: login, write (a text and a 1 MiB file), claim,
// write; once as it is and once with the main application flushing a file of
// its own after the claim.
//
// From the log come the crash states: every flush point (every write before
// it landed, none after), and for each interval between flushes a few random
// subsets of the writes in flight at a random moment in it (the device may
// have kept any of them). Each state is written to an image of its own,
// mounted (the journal recovers) and held to the promises of the operations
// that had returned before the cut:
//   - a returned write's request waits in "pending", whole, or a claim took
//     it and left whole copies;
//   - a returned claim left whole copies and no request;
//   - after a returned login, the account record and the session are whole
//     with the epoch the login printed (before it, absent or whole);
//   - nothing torn lies in "pending";
//   - a request a dead claim left in "claimed" is taken over, whole, by the
//     next claim of its identifier (the built orvane-inbox, on the state).
//
// Needs root, /dev/fuse, loop devices and the mkfs tools; skips with the
// reason otherwise. ORVANE_POWERCUT_STATES caps the crash states per file
// system and workload (default 150; 0: every state), ORVANE_POWERCUT_SUBSETS
// sets the random subsets per interval (default 3), ORVANE_POWERCUT_SEED the
// seed (default 18), ORVANE_POWERCUT_TAIL_SECONDS how long the machine runs
// on after the last operation before the cut (default 0); scripts/reliability
// powercut runs the long form. ORVANE_POWERCUT_KEEP names a folder that
// receives the image of the first state that broke a promise, per run.
//
// Two self-checks keep the harness honest: a block of known bytes, fsynced,
// must reach the log followed by a flush before the workload starts (the
// flushes of the file system do reach the recorder), and the state after a
// syncfs at the end must pass every check (the checks accept a sound state).
#include "Evidence.hpp"

#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t fileSize = 1 << 20;
constexpr std::uintmax_t imageSize = 320ULL << 20;  // XFS wants 300 MiB at least

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

test::Finished run(const std::vector<std::string>& argv, const test::RunOptions& options = {}) {
  return test::runProgram(argv, options);
}

bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}).exitCode == 0; }

// Why this machine cannot run the power cut, or "" when it can.
std::string missingFacility() {
  if (::geteuid() != 0) return "not root: loop devices and mounts need root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  for (const char* tool : {"losetup", "mount", "umount", "fusermount3", "cp", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"}) {
    if (!have(tool)) return std::string(tool) + " is not installed";
  }
  if (!fs::exists("/dev/loop-control")) return "no loop devices (/dev/loop-control missing)";
  return "";
}

// ------------------------------------------------------------------ the log

struct Record {
  char kind = 0;              // 'W' write, 'F' flush, 'M' mark
  std::uint64_t offset = 0;   // of the write in the image
  std::size_t data = 0;       // where its bytes start in the log
  std::uint32_t size = 0;
  std::string mark;
};

std::vector<Record> parseLog(const std::string& log) {
  std::vector<Record> records;
  std::size_t at = 0;
  auto take = [&](void* out, std::size_t size) {
    if (at + size > log.size()) throw std::runtime_error("the log ends inside a record");
    std::memcpy(out, log.data() + at, size);
    at += size;
  };
  while (at < log.size()) {
    Record record;
    take(&record.kind, 1);
    if (record.kind == 'W') {
      take(&record.offset, sizeof record.offset);
      take(&record.size, sizeof record.size);
      record.data = at;
      if (at + record.size > log.size()) throw std::runtime_error("the log ends inside a write");
      at += record.size;
    } else if (record.kind == 'M') {
      take(&record.size, sizeof record.size);
      if (at + record.size > log.size()) throw std::runtime_error("the log ends inside a mark");
      record.mark = log.substr(at, record.size);
      at += record.size;
    } else if (record.kind != 'F') {
      throw std::runtime_error("unknown record kind in the log");
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::size_t markAt(const std::vector<Record>& records, const std::string& mark) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == 'M' && records[i].mark == mark) return i;
  }
  throw std::runtime_error("mark " + mark + " is not in the log");
}

// A crash state: the log cut before record `cut`, with the writes in `kept`.
struct CrashState {
  std::string name;
  std::size_t cut = 0;
  std::vector<std::size_t> kept;
};

std::vector<std::size_t> writesBefore(const std::vector<Record>& records, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < end; ++i) {
    if (records[i].kind == 'W') out.push_back(i);
  }
  return out;
}

// Every flush point from `first` to `last`, and `subsets` random subsets of
// the writes in flight in each interval between them (the cut a random
// record of the interval); the state at `last` with every write as well.
std::vector<CrashState> crashStates(const std::vector<Record>& records, std::size_t first, std::size_t last,
                                    unsigned long subsets, std::mt19937_64& random) {
  std::vector<std::size_t> flushes;
  std::size_t lastFlushBeforeFirst = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (records[i].kind != 'F') continue;
    if (i < first) lastFlushBeforeFirst = i;
    else flushes.push_back(i);
  }
  std::vector<CrashState> states;
  for (std::size_t flush : flushes) {
    states.push_back({"flush@" + std::to_string(flush), flush, writesBefore(records, flush)});
  }
  std::vector<std::size_t> starts = {lastFlushBeforeFirst};
  starts.insert(starts.end(), flushes.begin(), flushes.end());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t from = starts[k];
    const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : last;
    if (to <= std::max(from + 1, first)) continue;
    for (unsigned long n = 0; n < subsets; ++n) {
      const std::size_t cut =
          std::uniform_int_distribution<std::size_t>(std::max(from + 1, first), to)(random);
      CrashState state{"subset@" + std::to_string(from) + ".." + std::to_string(cut), cut, writesBefore(records, from)};
      for (std::size_t i = from; i < cut; ++i) {
        if (records[i].kind == 'W' && (random() & 1)) state.kept.push_back(i);
      }
      states.push_back(std::move(state));
    }
  }
  states.push_back({"everything@" + std::to_string(last), last, writesBefore(records, last)});
  return states;
}

// ------------------------------------------------------------- the workload

// An operation of the workload that returned, and the mark that says when.
struct Operation {
  std::string mark;
  enum { login, write, claim } kind;
  std::string id;
  std::string epoch;
  std::vector<fs::path> copies;
};

// The folders of one run: the image's mount point is the same for the live
// run and every crash state, so the paths a claim printed hold in both.
struct Places {
  fs::path mount;
  fs::path root() const { return mount / "inbox"; }
  fs::path snapshots() const { return mount / "snapshots"; }
  fs::path stateHome() const { return mount / "state"; }
  fs::path session() const { return stateHome() / config::appGroup / "session"; }
};

test::Finished inboxTool(const Places& places, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {ORVANE_INBOX_EXECUTABLE, "--root", places.root().string(), "--snapshots",
                                   places.snapshots().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::RunOptions options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (places.mount / "home").string(),
                                                 "XDG_STATE_HOME=" + places.stateHome().string()};
  return run(argv, options);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The copies a claim printed, and its text item; absent when the output
// does not read as a request.
struct Delivery {
  std::vector<fs::path> files;
  std::vector<std::string> texts;
};
std::optional<Delivery> parseDelivery(const std::string& out) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(out, error);
  if (error || !value.is_object() || !value.as_object().contains("items")) return std::nullopt;
  Delivery delivery;
  for (const boost::json::value& item : value.as_object().at("items").as_array()) {
    const boost::json::object& object = item.as_object();
    if (const auto* file = object.if_contains("file")) delivery.files.emplace_back(std::string(file->as_string()));
    if (const auto* text = object.if_contains("text")) delivery.texts.emplace_back(std::string(text->as_string()));
  }
  return delivery;
}

// "" when the delivery is the whole request (its text and one whole copy).
std::string deliveryProblem(const Delivery& delivery, const std::string& text) {
  if (delivery.texts != std::vector<std::string>{text}) return "the text is missing or altered";
  if (delivery.files.size() != 1) return std::to_string(delivery.files.size()) + " files delivered, 1 written";
  if (std::string problem = reliability::patternProblem(delivery.files[0]); !problem.empty()) {
    return delivery.files[0].filename().string() + ": " + problem;
  }
  return "";
}

std::string textOf(const std::string& id, const std::map<std::string, std::string>& texts) {
  const auto it = texts.find(id);
  return it == texts.end() ? std::string() : it->second;
}

// ------------------------------------------------------------------ mounts

// The recorder, its loop device and the file system on it, undone in
// reverse order however the test ends.
class LiveImage {
 public:
  LiveImage(const fs::path& work, const std::string& type, const fs::path& mountPoint)
      : fuse_(work / "fuse"), mount_(mountPoint) {
    fs::create_directories(fuse_);
    fs::create_directories(mount_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (work / "recorder.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string backing = (work / "image").string(), log = (work / "log").string();
    std::vector<char*> argv = {const_cast<char*>(ORVANE_TEST_FS), const_cast<char*>("record"),
                               const_cast<char*>(backing.c_str()), const_cast<char*>(log.c_str()),
                               const_cast<char*>(fuse_.c_str()), nullptr};
    if (posix_spawn(&recorder_, ORVANE_TEST_FS, &actions, nullptr, argv.data(), environ) != 0) recorder_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (recorder_ < 0) throw std::runtime_error("orvane-test-fs did not start");
    for (int i = 0; i < 500 && !fs::exists(fuse_ / "image"); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(fuse_ / "image")) throw std::runtime_error("the recorder's file system did not appear");
    // Buffered, as loop devices are by default: the file system's flushes
    // reach the image as fsyncs of it.
    const test::Finished loop = run({"losetup", "--find", "--show", "--direct-io=off", (fuse_ / "image").string()});
    if (loop.exitCode != 0) throw std::runtime_error("losetup: " + loop.err);
    device_ = firstLine(loop.out);
    std::vector<std::string> mountArgv = {"mount", "-t", type};
    if (type == "xfs") mountArgv.insert(mountArgv.end(), {"-o", "nouuid"});
    mountArgv.insert(mountArgv.end(), {device_, mount_.string()});
    const test::Finished mounted = run(mountArgv);
    if (mounted.exitCode != 0) throw std::runtime_error("mount: " + mounted.err);
    mounted_ = true;
  }
  ~LiveImage() {
    if (mounted_ && run({"umount", mount_.string()}).exitCode != 0) (void)run({"umount", "-l", mount_.string()});
    if (!device_.empty()) (void)run({"losetup", "-d", device_});
    if (run({"fusermount3", "-u", fuse_.string()}).exitCode != 0) (void)run({"fusermount3", "-uz", fuse_.string()});
    if (recorder_ > 0) {
      int status = 0;
      for (int i = 0; i < 500 && ::waitpid(recorder_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(recorder_, &status, WNOHANG) == 0) {
        ::kill(recorder_, SIGKILL);
        ::waitpid(recorder_, &status, 0);
      }
    }
  }
  LiveImage(const LiveImage&) = delete;
  LiveImage& operator=(const LiveImage&) = delete;

  // Appends `text` to the log as a mark, after everything the device was
  // sent before.
  void mark(const std::string& text) const {
    const int fd = ::open((fuse_ / "mark").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot write the mark " + text);
    }
    ::close(fd);
  }

 private:
  fs::path fuse_;
  fs::path mount_;
  pid_t recorder_ = -1;
  std::string device_;
  bool mounted_ = false;
};

// A crash state's image, loop-mounted at the run's mount point for the checks.
class StateMount {
 public:
  StateMount(const fs::path& image, const std::string& type, const fs::path& mountPoint) : mount_(mountPoint) {
    if (type == "btrfs") (void)run({"btrfs", "device", "scan", "--forget"});
    const test::Finished mounted =
        run({"mount", "-t", type, "-o", type == "xfs" ? "loop,nouuid" : "loop", image.string(), mount_.string()});
    error_ = mounted.exitCode == 0 ? "" : firstLine(mounted.err);
  }
  ~StateMount() {
    if (error_.empty() && run({"umount", mount_.string()}).exitCode != 0) (void)run({"umount", "-l", mount_.string()});
  }
  StateMount(const StateMount&) = delete;
  StateMount& operator=(const StateMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path mount_;
  std::string error_;
};

void writeState(const fs::path& base, const fs::path& image, const std::string& log,
                const std::vector<Record>& records, const CrashState& state) {
  fs::remove(image);
  if (run({"cp", "--sparse=always", base.string(), image.string()}).exitCode != 0) {
    throw std::runtime_error("cannot copy the base image");
  }
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the state's image");
  for (std::size_t index : state.kept) {
    const Record& record = records[index];
    if (::pwrite(fd, log.data() + record.data, record.size, static_cast<off_t>(record.offset)) !=
        static_cast<ssize_t>(record.size)) {
      ::close(fd);
      throw std::runtime_error("cannot write the state's image");
    }
  }
  ::close(fd);
}

// ------------------------------------------------------------------ checks

// What one crash state broke, by promise.
using Violations = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> epochIn(const fs::path& file) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(test::readFile(file), error);
  if (error || !value.is_object()) return std::nullopt;
  const auto* epoch = value.as_object().if_contains("epoch");
  if (!epoch || !epoch->is_string()) return std::nullopt;
  return std::string(epoch->as_string());
}

// How often a state put the next claim to work: requests found in "pending"
// or left in "claimed" by a dead claim, delivered whole.
struct Exercised {
  int fromPending = 0;
  int takenOver = 0;
};

void checkState(const Places& places, const std::vector<Operation>& returned,
                const std::map<std::string, std::string>& texts, Violations& out, Exercised& exercised) {
  std::string epoch;
  std::set<std::string> writes;
  std::map<std::string, std::vector<fs::path>> claims;
  for (const Operation& op : returned) {
    if (op.kind == Operation::login) epoch = op.epoch;
    if (op.kind == Operation::write) writes.insert(op.id);
    if (op.kind == Operation::claim) claims[op.id] = op.copies;
  }

  // The account record and the session.
  const fs::path account = places.root() / "account";
  std::error_code error;
  if (!epoch.empty()) {
    if (epochIn(account) != epoch) out.emplace_back("account", "the record does not hold the epoch the login printed");
    if (epochIn(places.session()) != epoch) out.emplace_back("account", "the session does not hold the login's epoch");
  } else if (fs::exists(account, error) && !epochIn(account)) {
    out.emplace_back("account", "the record is torn");
  }

  // Nothing torn in "pending".
  const reliability::RequestCheck pending = reliability::checkRequests(places.root() / "pending", ShareInbox::Limits{});
  for (const std::string& violation : pending.violations) out.emplace_back("torn in pending", violation);
  for (const std::string& id : pending.remnantIds) out.emplace_back("torn in pending", id + ": pieces missing");

  // Returned claims: whole copies, no request.
  for (const auto& [id, copies] : claims) {
    for (const fs::path& copy : copies) {
      if (std::string problem = reliability::patternProblem(copy); !problem.empty()) {
        out.emplace_back("returned claim's copy", id + ": " + copy.filename().string() + ": " + problem);
      }
    }
    for (const char* state : {"pending", "claimed"}) {
      if (fs::exists(places.root() / state / id, error)) {
        out.emplace_back("returned claim's request", id + " is back in \"" + state + "\"");
      }
    }
  }

  // Returned writes not claimed since: the next claim delivers them whole,
  // from "pending" or by taking over what a dead claim left in "claimed".
  for (const std::string& id : writes) {
    if (claims.contains(id)) continue;
    const bool inPending = fs::exists(places.root() / "pending" / id, error);
    const bool inClaimed = fs::exists(places.root() / "claimed" / id, error);
    if (!inPending && !inClaimed) {
      // A claim that had not returned may have finished: its copies count.
      std::vector<fs::path> copies = reliability::regularFilesBelow(places.snapshots() / id);
      bool whole = !copies.empty();
      for (const fs::path& copy : copies) whole = whole && reliability::patternProblem(copy).empty();
      if (!whole) out.emplace_back("returned write", id + " is in no state folder and has no whole copies");
      continue;
    }
    const std::string kind = inPending ? "returned write" : "dead claim not taken over";
    const test::Finished claimed = inboxTool(places, {"claim", id, "--epoch", epoch});
    if (claimed.exitCode != 0) {
      out.emplace_back(kind, id + ": claim " + claimed.describe() + (inPending ? " (in \"pending\")" : "") +
                                 (inClaimed ? " (in \"claimed\")" : "") + ": " + firstLine(claimed.err));
      continue;
    }
    const std::optional<Delivery> delivery = parseDelivery(claimed.out);
    const std::string problem = delivery ? deliveryProblem(*delivery, textOf(id, texts)) : "output is not a request";
    if (!problem.empty()) out.emplace_back(kind, id + ": " + problem);
    else ++(inPending ? exercised.fromPending : exercised.takenOver);
  }
}

// ------------------------------------------------------------------ the test

struct Form {
  const char* fileSystem;
  bool applicationFlushes;
};

class PowerCutTest : public ::testing::TestWithParam<Form> {};

TEST_P(PowerCutTest, EveryCrashStateKeepsTheReturnedOperations) {
  if (const std::string missing = missingFacility(); !missing.empty()) GTEST_SKIP() << missing;
  const Form form = GetParam();
  const std::string type = form.fileSystem;
  const unsigned long cap = setting("ORVANE_POWERCUT_STATES", 150);
  const unsigned long subsets = setting("ORVANE_POWERCUT_SUBSETS", 3);
  const unsigned long tailSeconds = setting("ORVANE_POWERCUT_TAIL_SECONDS", 0);
  const char* keep = std::getenv("ORVANE_POWERCUT_KEEP");
  const std::optional<fs::path> keepFirstBad = keep && *keep ? std::optional<fs::path>(keep) : std::nullopt;
  std::mt19937_64 random(setting("ORVANE_POWERCUT_SEED", 18) * 7 + (type == "ext4" ? 0 : type == "xfs" ? 1 : 2) * 2 +
                         (form.applicationFlushes ? 1 : 0));

  test::TempDir work;
  const fs::path backing = work / "image";
  {
    const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(imageSize)), 0);
    ::close(fd);
  }
  const test::Finished made = run({"mkfs." + type, type == "ext4" ? "-qF" : "-qf", backing.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_EQ(run({"cp", "--sparse=always", backing.string(), (work / "base").string()}).exitCode, 0);
  const fs::path sourceA = reliability::writePatternFile(work / "sources", fileSize, 1);
  const fs::path sourceB = reliability::writePatternFile(work / "sources", fileSize, 2);
  const Places places{work / "mnt"};

  // The live run, each operation marked in the log when it returned.
  std::vector<Operation> operations;
  std::map<std::string, std::string> texts;
  const std::string probe = reliability::patternBytes(4096, 77);
  {
    std::optional<LiveImage> live;
    try {
      live.emplace(work.path(), type, places.mount);
    } catch (const std::exception& failure) {
      GTEST_SKIP() << "cannot run the recorder under a loop device here: " << failure.what();
    }
    // The probe: one block of known bytes, fsynced, then a mark. The log
    // must show those bytes written and a flush after them before the mark,
    // or the recorder does not see what it is here to see.
    {
      const int fd = ::open((places.mount / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
      ASSERT_EQ(::fsync(fd), 0);
      ::close(fd);
      live->mark("probe");
    }
    live->mark("start");
    const test::Finished login = inboxTool(places, {"login", "alice"});
    ASSERT_EQ(login.exitCode, 0) << login.err;
    live->mark("login");
    operations.push_back({"login", Operation::login, "", firstLine(login.out), {}});
    const std::string epoch = operations.back().epoch;
    for (const auto& [name, source] : {std::pair{"A", sourceA}, std::pair{"B", sourceB}}) {
      const std::string text = std::string("the text of ") + name;
      const test::Finished written =
          inboxTool(places, {"write", "--epoch", epoch, "--text", text, "--file", source.string()});
      ASSERT_EQ(written.exitCode, 0) << written.err;
      const std::string id = firstLine(written.out);
      texts[id] = text;
      live->mark(std::string("write ") + name);
      operations.push_back({std::string("write ") + name, Operation::write, id, epoch, {}});
      if (std::string(name) == "B") break;
      const test::Finished claimed = inboxTool(places, {"claim", id, "--epoch", epoch});
      ASSERT_EQ(claimed.exitCode, 0) << claimed.err;
      const std::optional<Delivery> delivery = parseDelivery(claimed.out);
      ASSERT_TRUE(delivery.has_value()) << claimed.out;
      ASSERT_EQ(deliveryProblem(*delivery, text), "");
      live->mark("claim A");
      operations.push_back({"claim A", Operation::claim, id, epoch, delivery->files});
      if (form.applicationFlushes) {
        // The main application commits its own record of the delivery.
        fs::create_directories(places.mount / "app");
        const int fd = ::open((places.mount / "app" / "received").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string line = id + "\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        live->mark("application flushed");
      }
    }
    // The machine runs on for a while before the cut, its own write-back
    // included (the long form; the kit's promises hold from the return on).
    std::this_thread::sleep_for(std::chrono::seconds(tailSeconds));
    live->mark("end");
    // The control: after syncfs every promise holds, or the checks are wrong.
    {
      const int fd = ::open(places.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::syncfs(fd), 0);
      ::close(fd);
      live->mark("synced");
    }
  }

  const std::string log = test::readFile(work / "log");
  const std::vector<Record> records = parseLog(log);
  const std::size_t probeMark = markAt(records, "probe");
  bool probeWritten = false, probeFlushed = false;
  for (std::size_t i = 0; i < probeMark; ++i) {
    if (records[i].kind == 'W' && std::string_view(log).substr(records[i].data, records[i].size).find(probe) !=
                                      std::string_view::npos) {
      probeWritten = true;
    }
    if (records[i].kind == 'F' && probeWritten) probeFlushed = true;
  }
  ASSERT_TRUE(probeWritten) << "the fsynced probe block never reached the recorder";
  ASSERT_TRUE(probeFlushed) << "no flush reached the recorder after the fsynced probe block";

  const std::size_t start = markAt(records, "start"), end = markAt(records, "end");
  std::vector<CrashState> states = crashStates(records, start, end, subsets, random);
  std::size_t flushPoints = 0;
  for (std::size_t i = start; i < end; ++i) flushPoints += records[i].kind == 'F' ? 1 : 0;
  if (cap != 0 && states.size() > cap) {
    // A seeded sample that keeps the last state (every write landed).
    CrashState last = states.back();
    states.pop_back();
    std::shuffle(states.begin(), states.end(), random);
    states.resize(cap - 1);
    states.push_back(std::move(last));
  }

  const std::size_t synced = markAt(records, "synced");
  {
    writeState(work / "base", work / "state.img", log, records, {"synced", synced, writesBefore(records, synced)});
    Violations violations;
    {
      const StateMount mounted(work / "state.img", type, places.mount);
      ASSERT_EQ(mounted.error(), "");
      Exercised ignored;
      checkState(places, operations, texts, violations, ignored);
    }
    for (const auto& [kind, what] : violations) ADD_FAILURE() << "after syncfs: " << kind << ": " << what;
    ASSERT_TRUE(violations.empty()) << "the checks fail a state where everything landed";
  }

  std::map<std::string, int> brokenBy;
  Exercised exercised;
  std::vector<std::string> examples;
  int bad = 0;
  for (const CrashState& state : states) {
    std::vector<Operation> returned;
    for (const Operation& op : operations) {
      if (markAt(records, op.mark) < state.cut) returned.push_back(op);
    }
    writeState(work / "base", work / "state.img", log, records, state);
    Violations violations;
    {
      const StateMount mounted(work / "state.img", type, places.mount);
      if (!mounted.error().empty()) {
        violations.emplace_back("unmountable", mounted.error());
      } else {
        checkState(places, returned, texts, violations, exercised);
      }
    }
    if (violations.empty()) continue;
    if (++bad == 1 && keepFirstBad) {
      // The image as the state was written, before the checks mounted it.
      writeState(work / "base", *keepFirstBad / (type + (form.applicationFlushes ? "-flushes" : "-as-is") + ".img"),
                 log, records, state);
    }
    std::set<std::string> kinds;
    for (const auto& [kind, what] : violations) kinds.insert(kind);
    for (const std::string& kind : kinds) ++brokenBy[kind];
    if (examples.size() < 8) examples.push_back(state.name + " (" + std::to_string(returned.size()) +
                                                " returned): " + violations.front().first + ": " +
                                                violations.front().second);
  }

  std::ostringstream summary;
  summary << type << (form.applicationFlushes ? ", application flushes" : ", as is") << ": " << records.size()
          << " records, " << flushPoints << " flushes in the workload, " << states.size()
          << " crash states, " << bad << " broke a promise (next claims delivered " << exercised.fromPending
          << " from \"pending\" and took " << exercised.takenOver << " over from \"claimed\")";
  for (const auto& [kind, count] : brokenBy) summary << "; " << kind << ": " << count;
  std::printf("power cut: %s\n", summary.str().c_str());
  RecordProperty("summary", summary.str());
  std::string detail;
  for (const std::string& example : examples) detail += "\n  " + example;
  EXPECT_EQ(bad, 0) << summary.str() << detail;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCutTest,
                         ::testing::Values(Form{"ext4", false}, Form{"ext4", true}, Form{"xfs", false},
                                           Form{"xfs", true}, Form{"btrfs", false}, Form{"btrfs", true}),
                         [](const ::testing::TestParamInfo<Form>& param) {
                           return std::string(param.param.fileSystem) +
                                  (param.param.applicationFlushes ? "ApplicationFlushes" : "AsIs");
                         });

}  // namespace
}  // namespace orvane
