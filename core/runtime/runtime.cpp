#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace kestrun::runtime {

namespace {
std::mutex reporter_mu;
PanicReporter reporter;

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}
}  // namespace

void set_panic_reporter(PanicReporter r) {
  std::lock_guard lock(reporter_mu);
  reporter = std::move(r);
}

void report_panic(std::string_view message, std::string_view location) {
  PanicReporter r;
  {
    std::lock_guard lock(reporter_mu);
    r = reporter;
  }
  if (r) {
    r(message, location);
    return;
  }
  std::fprintf(stderr, "panic at %.*s: %.*s\n", static_cast<int>(location.size()), location.data(),
               static_cast<int>(message.size()), message.data());
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string location_text(std::string_view what, const std::source_location& where) {
  std::string text(what);
  if (!text.empty()) text += " at ";
  text += where.file_name();
  text += ':';
  text += std::to_string(where.line());
  return text;
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::post(std::unique_ptr<Job> job) {
  std::vector<std::thread> finished;
  std::unique_ptr<Job> inline_job;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // dropped: its owner sees the call unanswered
    queue_.push_back(std::move(job));
    reap_locked(finished);
    // Each idle thread takes one queued job; start another for the rest.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        std::thread t([this] { worker(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for a running one, or runs
        // here when there is none.
        if (threads_.empty()) {
          inline_job = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    } else {
      cv_.notify_one();
    }
  }
  if (inline_job) inline_job->run();
  for (auto& t : finished) t.join();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

void BlockingPool::worker() {
  name_thread("kestrun-blocking");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  // Hand our own handle to whoever joins next; when shutting down the
  // joiner is waiting for threads_ to empty.
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    exited_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return threads_.empty(); });
    reap_locked(finished);
  }
  for (auto& t : finished) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

Runtime& Runtime::get() {
  // Never destroyed: tasks may still run while static objects go away at
  // exit; the lifecycle calls shutdown() when it wants the threads joined.
  static Runtime* rt = [] {
    unsigned n = std::thread::hardware_concurrency();
    return new Runtime(std::clamp<unsigned>(n, 2, 8), 128);
  }();
  return *rt;
}

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : io_(static_cast<int>(workers)),
      guard_(asio::make_work_guard(io_)),
      blocking_(max_blocking, std::chrono::seconds(10)) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      name_thread("kestrun-runtime");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler outside the command entries let an exception out; keep
          // serving the other tasks.
          report_panic(detail::describe_exception(std::current_exception()), "runtime worker");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_.shutdown();
  });
}

}  // namespace kestrun::runtime
