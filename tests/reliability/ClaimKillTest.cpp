// The real orvane-inbox claiming a large file, ended by SIGTERM or SIGKILL at
// a random moment of its claim. Whatever the signal interrupted, the request
// is never delivered twice and never delivered torn, and it is not lost: the
// claim printed it, or the next claim of its identifier delivers it (taking
// over what the dead claim left in "claimed"), or the dead claim had already
// taken it out of "claimed" for good and its whole copy lies in the snapshots
// folder. That last outcome is a claim killed while it removed the delivered
// request's tree, before it returned: the copy is whole, but the caller was
// never told. It is counted and shown, not failed: no later claim can reach
// it (the request left "claimed" by a rename aside).
//
// ORVANE_CLAIM_KILLS (rounds per signal, default 10) and ORVANE_CLAIM_KILL_MIB
// (the file's size, default 96) lengthen the loop (scripts/reliability kills).
#include "Evidence.hpp"

#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

class Inbox {
 public:
  explicit Inbox(const test::TempDir& dir)
      : root_(dir / "ShareInbox"), snapshots_(dir / "ShareSnapshots"),
        environment_{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                     "XDG_STATE_HOME=" + (dir / "state").string()} {}

  std::vector<std::string> argv(const std::vector<std::string>& arguments) const {
    std::vector<std::string> out = {ORVANE_INBOX_EXECUTABLE, "--root", root_.string(), "--snapshots",
                                    snapshots_.string()};
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
  }
  test::Finished run(const std::vector<std::string>& arguments) const {
    test::RunOptions options;
    options.environment = environment_;
    return test::runProgram(argv(arguments), options);
  }

  // A claim ended by `signal` after `delay`; its status and what it printed.
  struct Interrupted {
    int status = 0;
    std::string out;
  };
  Interrupted claimInterrupted(const std::string& id, const std::string& epoch, int signal,
                               std::chrono::microseconds delay, const fs::path& output) const {
    const std::vector<std::string> arguments = argv({"claim", id, "--epoch", epoch});
    std::vector<char*> args;
    for (const std::string& argument : arguments) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment_) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("orvane-inbox did not start");
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
    Interrupted result;
    ::waitpid(pid, &result.status, 0);
    result.out = test::readFile(output);
    return result;
  }

 private:
  fs::path root_;
  fs::path snapshots_;
  std::vector<std::string> environment_;
};

// The copies a claim printed; absent when the output is not a request.
std::optional<std::vector<fs::path>> deliveredFiles(const std::string& out) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(out, error);
  if (error || !value.is_object() || !value.as_object().contains("items")) return std::nullopt;
  std::vector<fs::path> files;
  for (const boost::json::value& item : value.as_object().at("items").as_array()) {
    if (const auto* file = item.as_object().if_contains("file")) files.emplace_back(std::string(file->as_string()));
  }
  return files;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ClaimKillTest, EveryRequestIsDeliveredExactlyOnceWhateverTheSignalInterrupted) {
  const unsigned long rounds = setting("ORVANE_CLAIM_KILLS", 10);
  const auto size = static_cast<std::int64_t>(setting("ORVANE_CLAIM_KILL_MIB", 96)) << 20;
  test::TempDir dir;
  const Inbox inbox(dir);
  const fs::path source = reliability::writePatternFile(dir / "sources", size, 5);
  const test::Finished login = inbox.run({"login", "alice"});
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string epoch = firstLine(login.out);

  auto write = [&] {
    const test::Finished written = inbox.run({"write", "--epoch", epoch, "--text", "large", "--file", source.string()});
    if (written.exitCode != 0) throw std::runtime_error("write: " + written.err);
    return firstLine(written.out);
  };
  // How long a whole claim takes: the signals land anywhere in it.
  std::chrono::microseconds claimTime{};
  {
    const std::string id = write();
    const Clock::time_point began = Clock::now();
    const test::Finished claimed = inbox.run({"claim", id, "--epoch", epoch});
    claimTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    ASSERT_EQ(claimed.exitCode, 0) << claimed.err;
    fs::remove_all(dir / "ShareSnapshots");
  }

  std::mt19937_64 random(setting("ORVANE_CLAIM_KILL_SEED", 18));
  std::map<std::string, int> outcomes;
  std::vector<std::string> violations;
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (unsigned long round = 0; round < rounds; ++round) {
      const std::string id = write();
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, claimTime.count() * 6 / 5)(random));
      const std::string where = std::string(signal == SIGTERM ? "SIGTERM" : "SIGKILL") + " after " +
                                std::to_string(delay.count() / 1000) + " ms, " + id + ": ";
      const Inbox::Interrupted first = inbox.claimInterrupted(id, epoch, signal, delay, dir / "first.out");

      int deliveries = 0;
      auto judge = [&](const std::vector<fs::path>& files, const char* by) {
        ++deliveries;
        if (files.size() != 1) violations.push_back(where + by + " delivered " + std::to_string(files.size()) + " files");
        for (const fs::path& file : files) {
          if (std::string problem = reliability::patternProblem(file); !problem.empty()) {
            violations.push_back(where + by + " delivered a torn copy: " + problem);
          }
        }
      };
      const bool returned = WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0;
      if (returned) {
        if (const auto files = deliveredFiles(first.out)) judge(*files, "the interrupted claim");
        else violations.push_back(where + "the claim exited 0 without a request");
      }
      // The next claim, then one more: together with the first, exactly one
      // delivers.
      for (const char* by : {"the next claim", "a claim after it"}) {
        const test::Finished again = inbox.run({"claim", id, "--epoch", epoch});
        if (again.exitCode == 0) {
          if (const auto files = deliveredFiles(again.out)) judge(*files, by);
          else violations.push_back(where + by + " exited 0 without a request");
        }
      }
      // Killed after the request left "claimed" for good, before the claim
      // returned: the copy is judged like a delivery.
      bool finishedUnprinted = false;
      const bool waits = fs::exists(dir / "ShareInbox" / "pending" / id) || fs::exists(dir / "ShareInbox" / "claimed" / id);
      if (!returned && deliveries == 0 && !waits) {
        const std::vector<fs::path> copies = reliability::regularFilesBelow(dir / "ShareSnapshots" / id);
        if (!copies.empty()) {
          finishedUnprinted = true;
          judge(copies, "the interrupted claim (unreported)");
        }
      }
      if (deliveries != 1) {
        violations.push_back(where + "delivered " + std::to_string(deliveries) + " times" +
                             (fs::exists(dir / "ShareInbox" / "claimed" / id) ? " (left in \"claimed\")" : ""));
      }
      for (const char* state : {"pending", "claimed"}) {
        if (fs::exists(dir / "ShareInbox" / state / id)) violations.push_back(where + "still in \"" + state + "\"");
      }
      ++outcomes[std::string(signal == SIGTERM ? "SIGTERM" : "SIGKILL") +
                 (returned            ? ", the claim had returned"
                  : finishedUnprinted ? ", killed removing the delivered request (copy whole, unreported)"
                  : deliveries == 1   ? ", a later claim delivered"
                                      : ", lost")];
      fs::remove_all(dir / "ShareSnapshots");
    }
  }
  std::string summary = std::to_string(rounds) + " rounds per signal, " + std::to_string(size >> 20) +
                        " MiB, a claim takes " + std::to_string(claimTime.count() / 1000) + " ms";
  for (const auto& [outcome, count] : outcomes) summary += "; " + outcome + ": " + std::to_string(count);
  summary += "; violations: " + std::to_string(violations.size());
  std::printf("claim kills: %s\n", summary.c_str());
  for (std::size_t i = 0; i < violations.size() && i < 10; ++i) ADD_FAILURE() << violations[i];
  EXPECT_TRUE(violations.empty()) << summary;
}

}  // namespace
}  // namespace orvane
