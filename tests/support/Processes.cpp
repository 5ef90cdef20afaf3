/*
 * Starts child processes in two ways and collects what they leave. spawn forks the test itself and
 * runs a function in the copy, whose text comes back through a pipe; finish reads that pipe to its
 * end and then reaps the child, so a Child from spawn has to go through finish. runProgram starts
 * another executable with its three streams on files and reads these once it has ended. A
 * StartLine is a pipe that nobody writes to: children block reading it until the write ends are
 * closed.
 */
#include "support/Processes.hpp"

#include "support/TempDir.hpp"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::test {

StartLine::StartLine() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
}

StartLine::~StartLine() {
  release();
  if (fds_[0] >= 0) ::close(fds_[0]);
}

void StartLine::release() noexcept {
  // Closing is the signal. Leaving -1 behind makes a second call, such as the destructor's after
  // an explicit release, do nothing.
  if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
}

void StartLine::waitInChild() noexcept {
  // The fork gave the child its own copy of the write end; while that stays open, the read below
  // cannot see end of file, even after the parent has released.
  release();
  char byte;
  while (::read(fds_[0], &byte, 1) > 0) {
  }
}

Child spawn(const std::function<std::string()>& body, StartLine* start) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (start) start->waitInChild();
    // The child leaves through _exit below, so exit handlers and stream buffers copied from the
    // test process do not run or flush a second time.
    int code = 0;
    try {
      const std::string out = body();
      for (std::size_t done = 0; done < out.size();) {
        // A pipe may take only part of a long text, so the loop goes on from the count written so
        // far.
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
  // The parent has closed its write end by now; otherwise finish would never reach end of file.
  return Child{pid, fds[0]};
}

bool Ended::exitedCleanly() const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string Ended::describe() const {
  std::ostringstream out;
  if (timedOut) {
    out << "timed out";
  } else if (WIFEXITED(status)) {
    out << "exit " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out << "signal " << WTERMSIG(status);
  } else {
    out << "status " << status;
  }
  return out.str();
}

Ended finish(Child& child, std::optional<std::chrono::milliseconds> limit) {
  Ended ended;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  char buffer[4096];
  for (;;) {
    int wait = -1;
    if (limit) {
      // Measured afresh each round against a fixed deadline, so a child that keeps writing does
      // not extend its limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(child.pid, SIGKILL);
        ended.timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd ready{child.output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) continue;
    // A wait that ran out goes back to the top, where the deadline check does the killing.
    if (polled == 0) continue;
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    ended.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(std::exchange(child.output, -1));
  while (::waitpid(child.pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

std::string Finished::describe() const {
  if (exitCode >= 0) return "exit " + std::to_string(exitCode);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  // A program that never started keeps status 0, which is not a signal status, so it ends up here.
  return "not started";
}

Finished runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  const TempDir io;
  const std::filesystem::path in = io.write("in", options.input);
  const std::filesystem::path out = options.stdoutPath.value_or(io / "out");
  const std::filesystem::path err = io / "err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so a relative stdoutPath is opened from the test's own
  // directory before the child changes to this one.
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  // The pointers lead into strings owned by options, which outlive the call. A list that is
  // present but empty gives the child no variables at all, unlike an absent one.
  if (options.environment) {
    for (const std::string& entry : *options.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
  }
  char** const envp = options.environment ? environment.data() : environ;

  Finished finished;
  pid_t child = -1;
  const bool byPath = !argv.empty() && argv[0].find('/') != std::string::npos;
  // With an empty argv, arguments[0] is the null terminator, so the error is supplied here without
  // starting anything.
  const int spawned = argv.empty() ? EINVAL
                      : byPath     ? ::posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), envp)
                                   : ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    finished.err = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]) + ": " + std::to_string(spawned);
    return finished;
  }
  while (::waitpid(child, &finished.status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(finished.status)) finished.exitCode = WEXITSTATUS(finished.status);
  // Only the collected file is read back; reading /dev/full, for one, would yield zero bytes
  // without end.
  if (!options.stdoutPath) finished.out = readFile(out);
  finished.err = readFile(err);
  return finished;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and an empty text gives
  // no lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> desktopUserEnvironment(const std::filesystem::path& top,
                                                const std::filesystem::path& received, bool withHome) {
  std::vector<std::string> env{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_DATA_DIRS=" + (top / "system").string(),
      "XDG_CONFIG_DIRS=" + (top / "system").string(),
      "XDG_STATE_HOME=" + (top / "home/state").string(),
      "XDG_CONFIG_HOME=" + (top / "home/config").string(),
      "XDG_CACHE_HOME=" + (top / "home/cache").string(),
      "TMPDIR=" + (top / "home").string(),
      "ORVANE_RECEIVED=" + received.string(),
  };
  // Only these two depend on withHome; the state, configuration and cache folders above point
  // below top/home either way.
  if (withHome) {
    env.push_back("HOME=" + (top / "home").string());
    env.push_back("XDG_DATA_HOME=" + (top / "home/data").string());
  }
  return env;
}

std::vector<std::string> homeEnvironment(const std::filesystem::path& home, const std::string& dataDirs,
                                         const std::filesystem::path& configDirs) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_DATA_DIRS=" + dataDirs,
      "XDG_CONFIG_DIRS=" + configDirs.string(),
      "GIO_USE_VFS=local",
      "LC_ALL=C.UTF-8",
  };
}

}  // namespace orvane::test
