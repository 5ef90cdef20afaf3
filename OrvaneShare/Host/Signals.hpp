// SIGINT, SIGTERM and SIGHUP during a share: the first asks the share to
// cancel, on the main thread; any later one ends the process at once by the
// signal's default action (the next share removes what it left).
#pragma once

#include <csignal>
#include <functional>

namespace orvane::host {

class TerminationSignals {
 public:
  // Installs the handlers (SA_RESTART, so no other thread sees EINTR). The
  // handler itself only restores the default action of all three signals and
  // wakes GLib's default main context, where `first` then runs once; a
  // second signal handled at the same moment on another thread ends the
  // process. At most one object at a time; construct it on the main thread.
  // Without a wake-up pipe (descriptor limit) nothing is installed and the
  // signals keep their default action.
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
  bool installed_ = false;
  unsigned source_ = 0;
  struct sigaction previous_[3] = {};
};

}  // namespace orvane::host
