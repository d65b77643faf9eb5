#include "peer/async/async.hpp"

#include <boost/system/system_error.hpp>

#include "core/log/log.hpp"

namespace kestrun::async {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (!locked_) locked_ = mine = true;
  }
  if (!mine) {
    // Ownership is handed over by unlock() together with the wake-up, so a
    // woken waiter never has to compete with a newcomer.
    co_await detail::suspend([&](std::shared_ptr<detail::Wakeup> w) {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        w->fire();
      } else {
        waiters_.add(std::move(w));
      }
    });
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mu_);
  // The lock stays taken when a waiter got it; it is free only when nobody
  // was still waiting.
  if (!waiters_.wake_one()) locked_ = false;
}

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
void report_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) return;  // aborted: not a failure
    KLOG_AT(log::Level::warn, "kestrun_remote::task",
            std::string("remote: a task failed: ") + ex.what());
  } catch (const std::exception& ex) {
    KLOG_AT(log::Level::warn, "kestrun_remote::task",
            std::string("remote: a task failed: ") + ex.what());
  } catch (...) {
    KLOG_AT(log::Level::warn, "kestrun_remote::task", "remote: a task failed");
  }
}
}  // namespace detail

}  // namespace kestrun::async
