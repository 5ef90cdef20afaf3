#include "MainLoop.hpp"

#include <glib.h>

#include <memory>

namespace orvane::host {
namespace {

gboolean runTask(gpointer data) {
  (*static_cast<MainThread::Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) {
  delete static_cast<MainThread::Task*>(data);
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
  // An idle source on the default context: thread-safe, wakes the loop, and
  // never runs inside this call.
  auto owned = std::make_unique<Task>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runTask, owned.release(), deleteTask);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void MainLoop::detach(Task task) {
  std::thread thread(std::move(task));
  std::lock_guard lock(threadsMutex_);
  threads_.push_back(std::move(thread));
}

}  // namespace orvane::host
