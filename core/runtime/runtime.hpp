// The async runtime every asynchronous command and the remote-control tasks
// run on: one io_context served by a few worker threads, and a separate pool
// for blocking work (files, databases, child processes) that grows on demand.
// Created on first use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/command_error.hpp"

namespace kestrun::runtime {

namespace asio = boost::asio;

// Where a failure of blocking work (an exception escaping a command's body,
// the equivalent of a panic) is recorded. Until set, it goes to standard error.
using PanicReporter = std::function<void(std::string_view message, std::string_view location)>;
void set_panic_reporter(PanicReporter reporter);
void report_panic(std::string_view message, std::string_view location);

// Threads that run blocking jobs. A job that waits long never holds up the
// others: a new thread starts when none is idle, up to max_threads; idle
// threads end after keep_alive.
class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::unique_ptr<Job> job);
  template <class F>
  void post_fn(F f) {
    struct FnJob final : Job {
      explicit FnJob(F fn) : fn(std::move(fn)) {}
      void run() override { fn(); }
      F fn;
    };
    post(std::make_unique<FnJob>(std::move(f)));
  }
  // Lets queued jobs finish, then joins every thread.
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker();
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;  // guards everything below; never held while a job runs
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // The process-wide runtime, created on first use.
  static Runtime& get();

  Runtime(std::size_t workers, std::size_t max_blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }
  // Stops the workers and the blocking pool and joins them. Tasks still
  // running are abandoned.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::once_flag stopped_;
};

namespace detail {

template <class R>
struct BlockingResult {
  using type = CmdResult<R>;
};
template <class T>
struct BlockingResult<Result<T, CommandError>> {
  using type = Result<T, CommandError>;
};

std::string describe_exception(std::exception_ptr e);
std::string location_text(std::string_view what, const std::source_location& where);

template <class R, class F>
R call_guarded(F& f, const std::string& location) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return R();
    } else {
      return R(f());
    }
  } catch (...) {
    std::string message = describe_exception(std::current_exception());
    report_panic(message, location);
    return fail(CommandError("task panicked with message \"" + message + "\""));
  }
}

}  // namespace detail

// The routine by which command tasks run blocking work: runs `f` on the
// blocking pool and resumes the awaiting coroutine on its own executor with
// f's result (CmdResult<T> as returned, or a plain T / void wrapped in one).
// An exception escaping `f` is recorded with the panic reporter and becomes
// the CommandError "task panicked with message \"…\"". `what` (for example
// the command name) joins the recorded location.
// GCC warns about coroutine frames holding closures of local lambdas
// ("has no linkage"); the frames never cross translation units.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class F>
auto run_blocking(F f, std::string_view what = {},
                  std::source_location where = std::source_location::current())
    -> asio::awaitable<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
  using R = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  std::string location = detail::location_text(what, where);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&f, &location](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        Runtime::get().blocking().post_fn([f = std::move(f), location = std::move(location),
                                           handler = std::move(handler), ex]() mutable {
          R r = detail::call_guarded<R>(f, location);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}
#pragma GCC diagnostic pop

}  // namespace kestrun::runtime
