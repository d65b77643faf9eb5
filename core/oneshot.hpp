// A one-shot reply slot: one value travels from a sender to a receiver, once.
// A sender dropped without sending is an answer of its own (the receiver sees
// the slot closed); a value sent after the receiver is gone goes nowhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrun {

namespace oneshot_detail {
template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  std::function<void()> waker;  // called once, outside the lock

  void finish_sender(std::optional<T> v) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      if (sender_done) return;
      sender_done = true;
      if (v && !receiver_gone) value = std::move(v);
      wake = std::move(waker);
      waker = nullptr;
    }
    cv.notify_all();
    if (wake) wake();
  }
};
}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<oneshot_detail::Shared<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // False when the receiver is already gone (the value is dropped) or the
  // slot was used before.
  bool send(T value) {
    if (!s_) return false;
    bool delivered;
    {
      std::lock_guard lock(s_->mu);
      delivered = !s_->receiver_gone && !s_->sender_done;
    }
    auto s = std::move(s_);
    s->finish_sender(std::optional<T>(std::move(value)));
    return delivered;
  }

 private:
  void close() {
    if (auto s = std::move(s_)) s->finish_sender(std::nullopt);
  }
  std::shared_ptr<oneshot_detail::Shared<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::Shared<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->value.reset();
    s_->waker = nullptr;
  }

  // True once the sender has sent or gone.
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_done;
  }
  // The value, when one was sent; nullopt while waiting or when the sender
  // went without sending.
  std::optional<T> try_take() {
    std::lock_guard lock(s_->mu);
    return std::exchange(s_->value, std::nullopt);
  }
  // Blocks until the sender sent or went, or `timeout` passed; nullopt for
  // the last two.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return s_->sender_done; });
    return std::exchange(s_->value, std::nullopt);
  }
  // Calls `wake` once when the sender sends or goes (at once when it already
  // has), on the sender's thread; for waiting on an event loop.
  void on_ready(std::function<void()> wake) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->sender_done) {
        s_->waker = std::move(wake);
        return;
      }
    }
    wake();
  }

 private:
  std::shared_ptr<oneshot_detail::Shared<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<oneshot_detail::Shared<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kestrun
