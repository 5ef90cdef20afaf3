// Child processes for tests between processes: a body forked off that sends
// back the text it returns through a pipe (nothing of GoogleTest runs in a
// child), and programs run with the arguments, environment and input a test
// gives them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::test {

// Children wait on the start line so they begin together.
class StartLine {
 public:
  StartLine();
  ~StartLine();
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;
  void release() noexcept;
  void waitInChild() noexcept;

 private:
  int fds_[2];
};

struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Forks a child that runs `body` (after `start` is released, when given) and
// writes what it returns to the pipe. A throw ends the child with status 2.
Child spawn(const std::function<std::string()>& body, StartLine* start = nullptr);

struct Ended {
  std::string output;
  int status = 0;         // as waitpid gives it
  bool timedOut = false;  // killed by the watchdog
  bool exitedCleanly() const;
  std::string describe() const;
};

// Collects the child's output and status; with `limit`, a child still
// running then is killed with SIGKILL and reported as timed out.
Ended finish(Child& child, std::optional<std::chrono::milliseconds> limit = std::nullopt);

std::vector<std::string> lines(const std::string& text);

// What a program run by runProgram is given besides its arguments.
struct RunOptions {
  // The whole environment as "NAME=value" entries; the test's own when absent.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // The working directory; the test's own when empty.
  std::filesystem::path directory = {};
  // Standard input (an empty input by default, never the test's own).
  std::string input = {};
  // Where standard output goes instead of being collected (for example
  // /dev/full).
  std::optional<std::filesystem::path> stdoutPath = std::nullopt;
};

struct Finished {
  int exitCode = -1;  // the exit status; -1 when the program was killed or did not start
  int status = 0;     // as waitpid gave it
  std::string out;    // standard output, unless RunOptions::stdoutPath sent it elsewhere
  std::string err;    // standard error
  std::string describe() const;  // "exit 1", "signal 9", "not started"
};

// The whole environment of a throwaway desktop user below `top`: its home
// and XDG folders in top/home, the system's data and configuration in
// top/system, PATH the system's, and ORVANE_RECEIVED naming where the
// reference main application writes what it received. Without `withHome`,
// HOME and XDG_DATA_HOME are left out (a user without a group container).
std::vector<std::string> desktopUserEnvironment(const std::filesystem::path& top,
                                                const std::filesystem::path& received, bool withHome = true);

// The whole environment of a throwaway user whose home is `home`, with the
// XDG folders where a desktop keeps them (~/.local/share, ~/.config,
// ~/.local/state, ~/.cache), `dataDirs` (a colon-separated list) and
// `configDirs` as the system's, PATH the system's, GIO's local back end and
// the C.UTF-8 locale.
std::vector<std::string> homeEnvironment(const std::filesystem::path& home, const std::string& dataDirs,
                                         const std::filesystem::path& configDirs);

// Runs the program `argv` (argv[0] a path, or a name looked up in PATH) as a
// child process and waits for it; its outputs are collected through files, so
// any amount is read without blocking. This is the one way tests run
// programs.
Finished runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace orvane::test
