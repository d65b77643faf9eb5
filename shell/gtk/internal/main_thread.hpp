// Main-thread discipline: GTK and WebKit may only be touched on the thread
// that runs the event loop. Workers hand jobs over through this queue.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrun::shell {

class MainQueue {
 public:
  MainQueue() : main_(std::this_thread::get_id()) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool is_main_thread() const { return std::this_thread::get_id() == main_; }

  // Queues fn for the main loop; false when the loop has ended (fn is
  // dropped without running).
  bool post(std::function<void()> fn);

  // Runs fn on the main thread and waits for it; inline when already there,
  // so it can never deadlock on itself. False when fn could not run because
  // the loop has ended.
  bool run_sync(const std::function<void()>& fn);

  // The loop is over: queued jobs are dropped (their waiters released) and
  // later posts fail.
  void close();

 private:
  static int drain(void* self);

  std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace kestrun::shell
