// The main thread of the Linux host: GLib's default main context, run by a
// main loop on the thread that made it. Detached tasks run on threads of
// their own.
#pragma once

#include "../MainThread.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;

namespace orvane::host {

class MainLoop final : public MainThread {
 public:
  // A loop over GLib's default main context; construct it on the main thread.
  MainLoop();
  // Waits for every detached task to return (a share's task has returned by
  // the time its flow ends, so this only keeps the process from exiting under
  // a thread still unwinding), then releases the loop.
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the loop until quit(); returns at once when quit() came first.
  // Main thread only.
  void run();
  // Makes run() return. Main thread only (a task posted there may call it).
  void quit();

  void post(Task task) override;
  void detach(Task task) override;

  // Runs the posted tasks on the calling thread, without GLib's main
  // context, until quit(): for when that context must not be iterated any
  // more (its display is gone, and the toolkit's sources would touch it).
  // Main thread only; the tasks keep their order.
  void runPostedTasksOnly();

  // Runs `task` at once, or, when called from inside a posted task, as soon
  // as that task has returned, before GLib's main context runs anything
  // else. Main thread only.
  void runBetweenTasks(Task task);

  // Posted tasks, oldest first: each post adds one, and an idle source that
  // runs the oldest one then. Shared with the sources, which may outlive the
  // loop.
  struct Posted {
    std::mutex mutex;
    std::condition_variable added;
    std::deque<Task> tasks;
    // Main thread only: a task runs now, and what runs once it has returned.
    bool running = false;
    Task afterwards;
    // Runs the oldest task, if any, then `afterwards`; false when there was
    // no task.
    bool runOne();
  };

 private:
  GMainLoop* loop_;
  std::mutex threadsMutex_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
};

}  // namespace orvane::host
