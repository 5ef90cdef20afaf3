/*
 * Runs queued tasks one at a time, oldest first, on the main thread. post() pairs each queued task
 * with an idle source that calls runOne(), while runPostedTasksOnly() drains the same queue
 * without GLib; a source whose task was already taken finds the queue empty and does nothing.
 * detach() gives a task its own thread, which the destructor joins.
 */
#include "MainLoop.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace orvane::host {
namespace {

gboolean runOldest(gpointer posted) {
  (*static_cast<std::shared_ptr<MainLoop::Posted>*>(posted))->runOne();
  return G_SOURCE_REMOVE;
}

void release(gpointer posted) {
  delete static_cast<std::shared_ptr<MainLoop::Posted>*>(posted);
}

}  // namespace

MainLoop::MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  g_main_loop_unref(loop_);
}

void MainLoop::run() {
  if (!quit_) g_main_loop_run(loop_);
}

void MainLoop::quit() {
  quit_ = true;
  g_main_loop_quit(loop_);
}

void MainLoop::post(Task task) {
  // Each source owns a heap-allocated shared_ptr to the queue, which release() deletes when GLib
  // drops the callback.
  auto handle = std::make_unique<std::shared_ptr<Posted>>(posted_);
  {
    const std::lock_guard lock(posted_->mutex);
    posted_->tasks.push_back(std::move(task));
  }
  posted_->added.notify_one();
  // An idle source on the default context: thread-safe, wakes the loop, and
  // never runs inside this call. It runs whichever task is oldest then.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOldest, handle.release(), release);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool MainLoop::Posted::runOne() {
  Task task;
  {
    const std::lock_guard lock(mutex);
    if (tasks.empty()) return false;
    // Moved out so that the task runs without the mutex held; it may then call post() without
    // deadlocking.
    task = std::move(tasks.front());
    tasks.pop_front();
  }
  running = true;
  task();
  running = false;
  if (afterwards) std::exchange(afterwards, nullptr)();
  return true;
}

void MainLoop::runBetweenTasks(Task task) {
  if (posted_->running) {
    posted_->afterwards = std::move(task);
  } else {
    task();
  }
}

void MainLoop::runPostedTasksOnly() {
  while (!quit_) {
    if (posted_->runOne()) continue;
    std::unique_lock lock(posted_->mutex);
    posted_->added.wait(lock, [this] { return !posted_->tasks.empty(); });
  }
}

void MainLoop::detach(Task task) {
  std::thread thread(std::move(task));
  std::lock_guard lock(threadsMutex_);
  threads_.push_back(std::move(thread));
}

}  // namespace orvane::host
