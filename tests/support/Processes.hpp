// Child processes for tests between processes: each runs a body and sends
// back the text it returns through a pipe; nothing of GoogleTest runs in a
// child.
#pragma once

#include <chrono>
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

}  // namespace orvane::test
