// Crash harness: a writer (1 MiB files), a claimer, a sweeper, an account
// replacer and a discarder loop on one inbox; every round each is killed
// with SIGKILL at a random moment, and with all of them dead the inbox is
// checked: every published request whole, the account record old or new
// but never torn, no request delivered twice, every delivered copy whole.
//
//   orvane-crash-harness [--rounds N] [--max-delay-ms D] [--seed S] [--folder F] [--keep]
//                        [--without-removers]
//
// Removals work in place and are best effort, so a sweeper or discarder cut
// short (or racing a claim) may leave a request with pieces missing, which a
// claim then delivers with fewer files; both are counted. Without the
// removers (--without-removers) either one is a violation.
//
// Exits 0 when nothing was violated, 1 otherwise, 2 on bad arguments.
#include "Evidence.hpp"

#include "Account.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t fileSize = 1 << 20;
constexpr std::uint32_t sourceCount = 8;
constexpr std::array<const char*, 2> keys = {"K1", "K2"};

struct Options {
  long rounds = 2000;
  long maxDelayMicroseconds = 12000;
  std::uint32_t seed = 1;
  std::optional<fs::path> folder;
  bool keep = false;
  bool removers = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rounds" && hasValue) {
      options.rounds = std::atol(argv[++i]);
    } else if (arg == "--max-delay-ms" && hasValue) {
      options.maxDelayMicroseconds = static_cast<long>(std::atof(argv[++i]) * 1000);
    } else if (arg == "--seed" && hasValue) {
      options.seed = static_cast<std::uint32_t>(std::atol(argv[++i]));
    } else if (arg == "--folder" && hasValue) {
      options.folder = argv[++i];
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--without-removers") {
      options.removers = false;
    } else {
      return std::nullopt;
    }
  }
  if (options.rounds < 1 || options.maxDelayMicroseconds < 1) return std::nullopt;
  return options;
}

// The places of the run.
struct Layout {
  fs::path top;
  fs::path root() const { return top / "ShareInbox"; }
  fs::path snapshots() const { return top / "ShareSnapshots"; }
  fs::path sweeperSnapshots() const { return top / "SweeperSnapshots"; }
  fs::path sources() const { return top / "sources"; }
  fs::path staging() const { return top / "staging"; }
  fs::path log() const { return top / "delivered.log"; }
  fs::path source(std::uint32_t seed) const { return sources() / reliability::patternName(fileSize, seed); }
  Url url(const fs::path& folder) const { return Url::fileUrl(folder.string(), true); }
  ShareInbox inbox() const { return ShareInbox(url(root()), url(snapshots())); }
};

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

void removeEntriesOf(const fs::path& folder) {
  std::error_code ignored;
  for (const std::string& name : entriesOf(folder)) fs::remove_all(folder / name, ignored);
}

// ---- the actors: each loops until it is killed

// Stages one file (moved in later) and names another by location, so both
// ways a file enters a request are cut short by the kills.
[[noreturn]] void writer(const Layout& layout, std::mt19937& random) {
  const ShareInbox inbox = layout.inbox();
  const Url staging = layout.url(layout.staging());
  for (;;) {
    const ShareInbox::Ticket ticket = inbox.ticket();
    const std::uint32_t staged = random() % sourceCount;
    const std::uint32_t named = random() % sourceCount;
    std::vector<ShareInbox::Item> items{ShareInbox::Item::text("")};
    if (auto copy = inbox.stage(Url::fileUrl(layout.source(staged).string()), reliability::patternName(fileSize, staged),
                                staging, ShareInbox::Limits::standard.maxTotalBytes)) {
      items.push_back(copy->item);
    }
    items.push_back(ShareInbox::Item::file(Url::fileUrl(layout.source(named).string())));
    items.front() = ShareInbox::Item::text("files " + std::to_string(items.size() - 1));
    try {
      (void)inbox.write(items, ticket, clock::now(), staging);
    } catch (...) {
      // Closing the account or a sweep may take "writing"/<id> away.
    }
  }
}

// Records each delivery with one append after the claim has returned:
// "<id> <files delivered> <files written>".
[[noreturn]] void claimer(const Layout& layout, std::mt19937&) {
  const ShareInbox inbox = layout.inbox();
  const int log = ::open(layout.log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (;;) {
    const std::string epoch = inbox.ticket().epoch;
    for (const std::string& id : entriesOf(layout.root() / "pending")) {
      const std::optional<ShareInbox::Request> request = inbox.claim(id, epoch, clock::now());
      if (!request) continue;
      int files = 0;
      int written = -1;
      for (const ShareInbox::Item& item : request->items) {
        if (item.as<ShareInbox::Item::File>()) ++files;
        if (const auto* text = item.as<ShareInbox::Item::Text>()) std::sscanf(text->text.c_str(), "files %d", &written);
      }
      const std::string line = id + " " + std::to_string(files) + " " + std::to_string(written) + "\n";
      if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
    }
  }
}

// Sweeps whatever is older than a few milliseconds; its snapshots folder is
// its own, so the claimer's copies stay until they are checked.
[[noreturn]] void sweeper(const Layout& layout, std::mt19937& random) {
  const ShareInbox inbox(layout.url(layout.root()), layout.url(layout.sweeperSnapshots()));
  std::uniform_real_distribution<double> age(0, 0.05);
  for (;;) inbox.sweep(clock::now() + ShareInbox::maxAge - age(random));
}

// Replaces the account record again and again: mostly with the same epoch
// and either key, rarely through accountOpened (a fresh epoch when the key
// changes), so most requests stay claimable.
[[noreturn]] void replacer(const Layout& layout, std::mt19937& random) {
  const ShareInbox inbox = layout.inbox();
  const std::shared_ptr<SafeFolder> root = SafeFolder::open(layout.url(layout.root()), SafeFolder::Create::no);
  for (;;) {
    const std::string key = keys[random() % keys.size()];
    const std::optional<account::AccountState> state = account::readAccount(*root);
    if (random() % 2000 == 0 || !state) {
      static_cast<void>(inbox.accountOpened(key, state ? std::optional<std::string_view>(state->epoch) : std::nullopt));
    } else {
      account::writeAccount(state->epoch, key, *root);
    }
  }
}

// Discards requests at random and now and then closes the account.
[[noreturn]] void discarder(const Layout& layout, std::mt19937& random) {
  const ShareInbox inbox = layout.inbox();
  for (;;) {
    if (random() % 200 == 0) {
      inbox.accountClosed();
      continue;
    }
    std::vector<std::string> ids = entriesOf(layout.root() / "pending");
    for (const std::string& id : entriesOf(layout.root() / "writing")) ids.push_back(id);
    if (!ids.empty()) inbox.discard(ids[random() % ids.size()]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
  }
}

struct Actor {
  const char* name;
  void (*body)(const Layout&, std::mt19937&);
  bool removes;
};
constexpr std::array<Actor, 5> actors = {{{"writer", writer, false},
                                          {"claimer", claimer, false},
                                          {"sweeper", sweeper, true},
                                          {"account replacer", replacer, false},
                                          {"discarder", discarder, true}}};

// ---- the parent

struct Figures {
  std::map<std::string, long> kills;
  std::vector<std::string> violations;
  long violationCount = 0;
  long deliveries = 0;
  long partialDeliveries = 0;
  long publishedSeen = 0;
  long recordReads = 0;
  long tornLogLines = 0;

  void violate(const std::string& what) {
    ++violationCount;
    if (violations.size() < 50) violations.push_back(what);
  }
};

class Harness {
 public:
  Harness(Layout layout, const Options& options) : layout_(std::move(layout)), options_(options), random_(options.seed) {}

  void prepare() {
    for (std::uint32_t seed = 0; seed < sourceCount; ++seed) {
      reliability::writePatternFile(layout_.sources(), fileSize, seed);
    }
    fs::create_directories(layout_.staging());
    if (!layout_.inbox().accountOpened(keys[0])) throw std::runtime_error("cannot open the account");
    // A folder used before keeps its log; only new deliveries are checked.
    std::error_code missing;
    logOffset_ = fs::file_size(layout_.log(), missing);
    if (missing) logOffset_ = 0;
  }

  void run() {
    for (long round = 1; round <= options_.rounds; ++round) {
      killRound(round);
      check();
      if (round % 500 == 0) std::cerr << "crash harness: " << round << " rounds\n";
    }
  }

  int report() const {
    std::cout << "crash harness: " << options_.rounds << " rounds, delays up to "
              << options_.maxDelayMicroseconds / 1000.0 << " ms" << (options_.removers ? "" : ", without removers")
              << "\n";
    for (const auto& [name, count] : figures_.kills) std::cout << "  kills of the " << name << ": " << count << "\n";
    std::cout << "  violations: " << figures_.violationCount << "\n"
              << "  published requests checked whole: " << figures_.publishedSeen << "\n"
              << "  deliveries: " << figures_.deliveries << ", of them with fewer files than written: "
              << figures_.partialDeliveries << "\n"
              << "  half-removed requests seen in pending: " << halfRemoved_.size() << "\n"
              << "  account record reads: " << figures_.recordReads << ", all whole\n"
              << "  temporary account records left behind: " << countTemporaryRecords() << "\n"
              << "  torn log lines (the harness's own appends): " << figures_.tornLogLines << "\n";
    for (const std::string& violation : figures_.violations) std::cout << "  VIOLATION " << violation << "\n";
    return figures_.violationCount == 0 ? 0 : 1;
  }

 private:
  void killRound(long round) {
    struct Running {
      const Actor* actor;
      pid_t pid;
      long delay;
    };
    std::vector<Running> running;
    std::uniform_int_distribution<long> delay(0, options_.maxDelayMicroseconds);
    const auto start = std::chrono::steady_clock::now();
    for (const Actor& actor : actors) {
      if (actor.removes && !options_.removers) continue;
      const std::uint32_t seed = static_cast<std::uint32_t>(random_());
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        std::mt19937 random(seed);
        try {
          actor.body(layout_, random);
        } catch (...) {
        }
        std::_Exit(3);
      }
      running.push_back({&actor, pid, delay(random_)});
    }
    std::sort(running.begin(), running.end(), [](const Running& a, const Running& b) { return a.delay < b.delay; });
    for (const Running& child : running) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(child.delay));
      ::kill(child.pid, SIGKILL);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ++figures_.kills[child.actor->name];
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        figures_.violate("round " + std::to_string(round) + ": the " + child.actor->name +
                         " ended by itself (status " + std::to_string(status) + ")");
      }
    }
  }

  void check() {
    const reliability::RequestCheck pending =
        reliability::checkRequests(layout_.root() / "pending", ShareInbox::Limits::standard, &whole_);
    for (const std::string& violation : pending.violations) figures_.violate("pending: " + violation);
    halfRemoved_.insert(pending.remnantIds.begin(), pending.remnantIds.end());
    // A removal renames a request aside before removing it, so a killed
    // remover never leaves a claimable request with pieces missing.
    if (pending.remnants > 0) figures_.violate("a request in pending lost pieces");
    figures_.publishedSeen = static_cast<long>(whole_.size());
    checkRecord();
    checkDeliveries();
    // Every actor is dead: what they were working on can go, and requests
    // checked whole beyond a few dozen, so the disk stays small.
    trimPending();
    removeEntriesOf(layout_.snapshots());
    removeEntriesOf(layout_.sweeperSnapshots());
    removeEntriesOf(layout_.staging());
  }

  void trimPending() {
    std::vector<std::string> ids = entriesOf(layout_.root() / "pending");
    if (ids.size() <= maxPending) return;
    std::shuffle(ids.begin(), ids.end(), random_);
    std::error_code ignored;
    for (std::size_t i = maxPending / 2; i < ids.size(); ++i) {
      if (whole_.contains(ids[i])) fs::remove_all(layout_.root() / "pending" / ids[i], ignored);
    }
  }

  void checkRecord() {
    ++figures_.recordReads;
    const std::optional<account::AccountState> record =
        account::readAccount(*SafeFolder::open(layout_.url(layout_.root()), SafeFolder::Create::no));
    if (!record) return figures_.violate("the account record does not read");
    if (!ShareInbox::isRequestId(record->epoch)) figures_.violate("the account record holds epoch " + record->epoch);
    if (record->key && *record->key != keys[0] && *record->key != keys[1]) {
      figures_.violate("the account record holds key " + *record->key);
    }
  }

  void checkDeliveries() {
    const std::string text = readLogFrom(logOffset_);
    std::size_t used = 0;
    for (std::size_t end; (end = text.find('\n', used)) != std::string::npos; used = end + 1) {
      checkDelivery(text.substr(used, end - used));
    }
    if (used < text.size()) ++figures_.tornLogLines;  // cut by the kill; the next append starts a new line
    logOffset_ += text.size();
    if (used < text.size()) appendNewline();
  }

  void checkDelivery(const std::string& line) {
    char id[64] = {};
    int files = 0;
    int written = 0;
    if (std::sscanf(line.c_str(), "%63s %d %d", id, &files, &written) != 3) {
      return figures_.violate("unreadable log line: " + line);
    }
    ++figures_.deliveries;
    if (!delivered_.insert(id).second) figures_.violate(std::string(id) + " delivered twice");
    if (files < written) ++figures_.partialDeliveries;
    if (files < written && !options_.removers) figures_.violate(std::string(id) + " delivered with files missing");
    const std::vector<fs::path> copies = reliability::regularFilesBelow(layout_.snapshots() / id);
    if (static_cast<int>(copies.size()) != files) {
      figures_.violate(std::string(id) + ": the claim returned " + std::to_string(files) + " files, the snapshot holds " +
                       std::to_string(copies.size()));
    }
    for (const fs::path& copy : copies) {
      if (std::string problem = reliability::patternProblem(copy); !problem.empty()) {
        figures_.violate("delivered " + copy.string() + ": " + problem);
      }
    }
  }

  std::string readLogFrom(std::uintmax_t offset) const {
    std::string text;
    const int fd = ::open(layout_.log().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset + text.size()))) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }

  void appendNewline() {
    const int fd = ::open(layout_.log().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && ::write(fd, "\n", 1) == 1) ++logOffset_;
    if (fd >= 0) ::close(fd);
  }

  long countTemporaryRecords() const {
    long count = 0;
    for (const std::string& name : entriesOf(layout_.root())) count += name.starts_with("account.") ? 1 : 0;
    return count;
  }

  static constexpr std::size_t maxPending = 40;

  Layout layout_;
  Options options_;
  std::mt19937 random_;
  Figures figures_;
  std::set<std::string> whole_;
  std::set<std::string> delivered_;
  std::set<std::string> halfRemoved_;
  std::uintmax_t logOffset_ = 0;
};

fs::path makeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-crash-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  using namespace orvane;
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: orvane-crash-harness [--rounds N] [--max-delay-ms D] [--seed S] [--folder F] [--keep]"
                 " [--without-removers]\n";
    return 2;
  }
  const fs::path top = options->folder ? *options->folder : makeFolder();
  int code = 1;
  try {
    fs::create_directories(top);
    Harness harness(Layout{top}, *options);
    harness.prepare();
    harness.run();
    code = harness.report();
  } catch (const std::exception& error) {
    std::cerr << "crash harness: " << error.what() << "\n";
  }
  if (!options->keep) {
    std::error_code ignored;
    fs::remove_all(top, ignored);
  }
  return code;
}
