// The two places the extension's work runs: the main thread, and one
// detached background task per share. The interface holds no platform
// library; the Linux host runs the main thread as a GLib main loop
// (Host/MainLoop.hpp).
#pragma once

#include <functional>

namespace orvane {

class MainThread {
 public:
  using Task = std::function<void()>;

  virtual ~MainThread() = default;

  // Runs `task` on the main thread, after the current main-thread work and
  // never inside this call. Safe to call from any thread.
  virtual void post(Task task) = 0;

  // Runs `task` on a fresh background thread at the default priority,
  // sharing nothing with the caller but what `task` holds. Safe to call from
  // any thread.
  virtual void detach(Task task) = 0;
};

}  // namespace orvane
