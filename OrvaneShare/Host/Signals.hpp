// The process's signals and standard descriptors:
//   - SIGINT, SIGTERM and SIGHUP during a share: the first asks the share to
//     cancel, on the main thread; any later one ends the process at once by
//     the signal's default action (the next share removes what it left);
//   - a signal ignored when the process started stays ignored, for the
//     process and for every program it launches (`nohup` keeps working);
//   - a closed pipe never ends the process: a write to it fails instead;
//   - descriptors 0-2 are never left closed, so no descriptor the process
//     opens is taken for a standard stream.
#pragma once

#include <csignal>
#include <functional>

namespace orvane::host {

// To be called first in main(), before anything opens a descriptor or
// starts a thread: opens each of descriptors 0-2 that is closed on /dev/null
// (read-only for 0, write-only for 1 and 2); records which of SIGINT,
// SIGTERM, SIGHUP and SIGPIPE are ignored; and gives SIGPIPE a handler that
// does nothing, unless it is ignored, so that writing to a closed pipe or
// socket fails with EPIPE instead of ending the process. A handled signal
// gets its default action back in a launched program, an ignored one stays
// ignored. Returns false when a standard descriptor cannot be opened.
bool prepareProcess() noexcept;

// For a launched program, between fork and exec (async-signal-safe): the
// signals ignored when this process started are ignored again, whatever the
// launching library reset.
void restoreIgnoredSignals() noexcept;

class TerminationSignals {
 public:
  // Installs the handlers (SA_RESTART, so no other thread sees EINTR) for
  // the three signals that were not ignored when the process started. The
  // handler itself only restores the default action of the signals it
  // handles and wakes GLib's default main context, where `first` then runs
  // once; a second signal handled at the same moment on another thread ends
  // the process. At most one object at a time; construct it on the main
  // thread. Without a wake-up pipe (descriptor limit) nothing is installed
  // and the signals keep their action.
  explicit TerminationSignals(std::function<void()> first);
  // Restores the actions the signals had before; `first` no longer runs.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  friend struct TerminationSignalsWake;
  // The first signal, on the main thread.
  void wake();

  std::function<void()> first_;
  bool installed_[3] = {};
  unsigned source_ = 0;
  struct sigaction previous_[3] = {};
};

}  // namespace orvane::host
