#include "support/Processes.hpp"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

StartLine::StartLine() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
}

StartLine::~StartLine() {
  release();
  if (fds_[0] >= 0) ::close(fds_[0]);
}

void StartLine::release() noexcept {
  if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
}

void StartLine::waitInChild() noexcept {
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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvane::test
