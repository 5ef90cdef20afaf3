#include "Signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace orvane::host {
namespace {

constexpr std::array<int, 3> handled{SIGINT, SIGTERM, SIGHUP};
// The signals whose being ignored on entry is kept, for this process and the
// programs it launches.
constexpr std::array<int, 4> kept{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Written once by prepareProcess(), before any other thread exists; read
// from signal handlers and between fork and exec.
std::array<bool, kept.size()> ignoredOnEntry{};
// Which of `handled` the termination handler is installed for.
std::array<std::atomic<bool>, handled.size()> catching{};

bool wasIgnored(int signal) noexcept {
  for (std::size_t index = 0; index < kept.size(); ++index) {
    if (kept[index] == signal) return ignoredOnEntry[index];
  }
  return false;
}

// A handled SIGPIPE: the write that met the closed pipe fails with EPIPE.
void onBrokenPipe(int) {}

// The wake-up pipe lives as long as the process: a handler still running on
// another thread when an object goes may write to it, and a closed
// descriptor's number could by then name some other file.
struct WakePipe {
  int read = -1;
  int write = -1;
};

const WakePipe& wakePipe() {
  static const WakePipe pipe = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return WakePipe{};
    return WakePipe{fds[0], fds[1]};
  }();
  return pipe;
}

std::atomic<int> wakeFd{-1};
std::atomic<bool> received{false};

// Async-signal-safe: sigaction, lock-free atomics, write, raise and errno
// only. Restoring the default actions first makes any later signal end the
// process at once. Two signals may be handled at the same moment on two
// threads; the one that comes second re-raises its signal, which ends the
// process by the default action as soon as this handler returns.
void onSignal(int signal) {
  const int saved = errno;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (std::size_t index = 0; index < handled.size(); ++index) {
    if (catching[index].load()) ::sigaction(handled[index], &fallback, nullptr);
  }
  if (received.exchange(true)) {
    ::raise(signal);
  } else {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd.load(std::memory_order_relaxed), &byte, 1);
  }
  errno = saved;
}

void drain(int fd) {
  char buffer[16];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

bool prepareProcess() noexcept {
  bool opened = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below are open.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      opened = false;
    }
  }
  for (std::size_t index = 0; index < kept.size(); ++index) {
    struct sigaction current {};
    ignoredOnEntry[index] = ::sigaction(kept[index], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }
  if (!wasIgnored(SIGPIPE)) {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  }
  return opened;
}

void restoreIgnoredSignals() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (std::size_t index = 0; index < kept.size(); ++index) {
    if (ignoredOnEntry[index]) ::sigaction(kept[index], &ignore, nullptr);
  }
}

struct TerminationSignalsWake {
  static gboolean dispatch(gint, GIOCondition, gpointer self) {
    static_cast<TerminationSignals*>(self)->wake();
    return G_SOURCE_REMOVE;
  }
};

TerminationSignals::TerminationSignals(std::function<void()> first) : first_(std::move(first)) {
  const WakePipe& pipe = wakePipe();
  if (pipe.read < 0) return;
  drain(pipe.read);
  received.store(false);
  wakeFd.store(pipe.write, std::memory_order_relaxed);
  source_ = g_unix_fd_add(pipe.read, G_IO_IN, &TerminationSignalsWake::dispatch, this);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : handled) sigaddset(&action.sa_mask, signal);
  for (std::size_t index = 0; index < handled.size(); ++index) {
    if (wasIgnored(handled[index])) continue;
    installed_[index] = true;
    catching[index].store(true);
    ::sigaction(handled[index], &action, &previous_[index]);
  }
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t index = 0; index < handled.size(); ++index) {
    if (!installed_[index]) continue;
    ::sigaction(handled[index], &previous_[index], nullptr);
    catching[index].store(false);
  }
  if (source_ != 0) g_source_remove(source_);
}

void TerminationSignals::wake() {
  source_ = 0;
  drain(wakePipe().read);
  if (first_) first_();
}

}  // namespace orvane::host
