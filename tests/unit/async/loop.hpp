// A private Asio event loop for the remote tests: a few threads, and run()
// that awaits a coroutine from the test's thread with a hang guard. The
// destructor waits until the loop has no work left, so a test that leaves a
// socket, timer or task running fails instead of passing quietly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrun_test {

// ASSERT_* cannot leave a coroutine; these end the test's coroutine with an
// exception that Loop::run turns back into the failure already recorded.
struct CoroutineAssertion {};
#define CO_ASSERT_TRUE(cond)                                                                  \
  if (static_cast<bool>(cond)) {                                                              \
  } else                                                                                      \
    for (bool once_ = true; once_; once_ = false, throw ::kestrun_test::CoroutineAssertion{}) \
    ADD_FAILURE() << "Failed: " #cond " "
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))

namespace asio = boost::asio;

class Loop {
 public:
  static constexpr auto HANG_GUARD = std::chrono::seconds(60);

  explicit Loop(int threads = 3) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    // Everything the test started must end by itself once its handles are gone.
    std::promise<void> idle;
    auto done = idle.get_future();
    std::thread joiner([&] {
      for (auto& t : threads_) t.join();
      idle.set_value();
    });
    if (done.wait_for(HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "work was still running on the loop at the end of the test";
      io_.stop();
    }
    joiner.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto f = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (f.wait_for(HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "the test's coroutine hung";
      io_.stop();
      std::abort();
    }
    try {
      return f.get();
    } catch (const CoroutineAssertion&) {
      if constexpr (std::is_void_v<T>) return;
      throw;
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrun_test
