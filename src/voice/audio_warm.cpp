#include "src/voice/audio_warm.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"

namespace kestrun::voice::audio_warm {

namespace asio = boost::asio;

namespace {

// One audio_ready call waiting: answered once, by the warm-up's end or by
// its own timer, whichever comes first.
class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  virtual void complete(bool ready) = 0;
};

struct WarmState {
  std::mutex mu;  // a leaf lock: no waiter is completed while it is held
  bool finished = false;
  std::vector<std::weak_ptr<ReadyWaiter>> waiters;
};

WarmState& state() {
  static WarmState s;  // created on first use, by whichever side comes first
  return s;
}

// False when the warm-up has finished already (nothing to wait for).
bool subscribe(const std::shared_ptr<ReadyWaiter>& waiter) {
  WarmState& s = state();
  std::lock_guard lock(s.mu);
  if (s.finished) return false;
  // Waiters whose timer ended are gone; their entries go with the next one.
  std::erase_if(s.waiters, [](const auto& w) { return w.expired(); });
  s.waiters.push_back(waiter);
  return true;
}

template <class Handler>
class ReadyOp final : public ReadyWaiter {
 public:
  ReadyOp(Handler handler, asio::any_io_executor ex) : handler_(std::move(handler)), timer_(ex) {}

  asio::steady_timer& timer() { return timer_; }

  void complete(bool ready) override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      timer_.cancel();  // only ever touched here once the wait has begun
    }
    auto ex = asio::get_associated_executor(*handler, timer_.get_executor());
    asio::post(ex, [h = std::move(*handler), ready]() mutable { std::move(h)(ready); });
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
  asio::steady_timer timer_;
};

}  // namespace

void run(const std::string& library) {
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  // Kept loaded for the rest of the run: the webview's media uses it too.
  if (void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    using InitCheck = int (*)(int*, char***, void**);
    if (auto init = reinterpret_cast<InitCheck>(dlsym(lib, "gst_init_check")))
      ok = init(nullptr, nullptr, nullptr) != 0;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  KLOG_AT(log::Level::info, kLogTarget,
          "audio.warm ok=" + std::string(ok ? "true" : "false") + " ms=" + std::to_string(ms));
  set_finished();
}

void set_finished() {
  std::vector<std::weak_ptr<ReadyWaiter>> waiting;
  {
    WarmState& s = state();
    std::lock_guard lock(s.mu);
    s.finished = true;
    waiting.swap(s.waiters);
  }
  for (auto& w : waiting) {
    if (auto waiter = w.lock()) waiter->complete(true);
  }
}

bool finished() {
  WarmState& s = state();
  std::lock_guard lock(s.mu);
  return s.finished;
}

asio::awaitable<bool> audio_ready(std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [ex, deadline](auto handler) {
        auto op = std::make_shared<ReadyOp<decltype(handler)>>(std::move(handler), ex);
        op->timer().expires_after(deadline);
        // The pending wait keeps the op alive until it fires or is cancelled.
        op->timer().async_wait([op](const boost::system::error_code& ec) {
          if (!ec) op->complete(finished());
        });
        if (!subscribe(op)) op->complete(true);
      },
      asio::use_awaitable);
}

namespace testing {
void reset() {
  WarmState& s = state();
  std::lock_guard lock(s.mu);
  s.finished = false;
}
}  // namespace testing

}  // namespace kestrun::voice::audio_warm
