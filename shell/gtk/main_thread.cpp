/*
 * Hands work from other threads to the GLib main loop. post() queues a job under the lock and
 * installs an idle source if none is pending; drain() then takes the whole queue on the loop's
 * thread and runs it unlocked, so a job may itself post. run_sync() posts a job whose destruction
 * wakes the caller, which is why close(), by discarding queued jobs, also frees the threads
 * waiting on them.
 */
#include "shell/gtk/internal/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>

namespace kestrun::shell {

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), this,
                    nullptr);
  }
  return true;
}

int MainQueue::drain(void* self_ptr) {
  auto* self = static_cast<MainQueue*>(self_ptr);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(self->mu_);
    jobs.swap(self->jobs_);
    self->scheduled_ = false;
  }
  // The jobs are destroyed with the deque, so a run_sync() waiter wakes after the whole batch has
  // run.
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

namespace {

// Wakes the waiter when the job is destroyed, whether it ran or was dropped.
struct SyncWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};
struct SyncRelease {
  explicit SyncRelease(std::shared_ptr<SyncWaiter> waiter) : w(std::move(waiter)) {}
  SyncRelease(const SyncRelease&) = delete;
  SyncRelease& operator=(const SyncRelease&) = delete;
  std::shared_ptr<SyncWaiter> w;
  ~SyncRelease() {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  }
};

}  // namespace

bool MainQueue::run_sync(const std::function<void()>& fn) {
  if (is_main_thread()) {
    fn();
    return true;
  }
  auto waiter = std::make_shared<SyncWaiter>();
  auto release = std::make_shared<SyncRelease>(waiter);
  bool posted = post([&fn, release, waiter]() {
    fn();
    std::lock_guard lock(waiter->mu);
    waiter->ran = true;
  });
  // The job must hold the last reference: keeping this one would leave the wait below without an
  // end.
  release.reset();
  if (!posted) return false;
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: their destructors release sync waiters.
}

}  // namespace kestrun::shell
