// Asynchronous building blocks of the remote-control code, on Boost.Asio C++20
// coroutines (the application's runtime executor, or any other):
//
//   receive(oneshot)        waits for a one-shot reply; a sender dropped without
//                           sending is an answer of its own (nullopt)
//   Channel / make_bounded / make_unbounded
//                           multi-producer single-consumer queues with try_send,
//                           waiting send, receive and close
//   AsyncMutex              a first-come first-served lock held across waits
//   race / timeout / sleep  the first of two operations wins, the other is
//                           cancelled; a time limit on an operation
//   spawn / Task            a task of its own, with a handle to abort or join it
//
// Waits end in one of two ways: the awaited thing happens, or the waiting
// coroutine is cancelled (Task::abort, or losing a race), which unwinds it
// with boost::system::system_error(operation_aborted). Nothing else throws.
// Cancelling a wait never loses a value: a channel item or a lock handed to a
// waiter that was cancelled at the same moment goes to the next waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/oneshot.hpp"

namespace kestrun::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// One suspended coroutine waiting to be woken. fire() completes it once (on
// the coroutine's own executor); later calls do nothing and return false.
// Cancellation of the waiting coroutine fires it with operation_aborted.
class Wakeup {
 public:
  template <class H>
  static std::shared_ptr<Wakeup> make(H handler) {
    auto w = std::make_shared<Wakeup>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->executor_ = asio::get_associated_executor(handler);
    w->handler_ = std::make_unique<Handler<H>>(std::move(handler));
    if (slot.is_connected())
      slot.assign([w](asio::cancellation_type) { w->fire(asio::error::operation_aborted); });
    return w;
  }

  // True when this call woke the coroutine.
  bool fire(boost::system::error_code ec = {}) {
    std::unique_ptr<HandlerBase> h;
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      done_ = true;
      h = std::move(handler_);
    }
    asio::post(executor_, [h = std::move(h), ec]() mutable { h->call(ec); });
    return true;
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Handler final : HandlerBase {
    explicit Handler(H h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  mutable std::mutex mu_;
  bool done_ = false;
  std::unique_ptr<HandlerBase> handler_;
  asio::any_io_executor executor_;
};

// Suspends the calling coroutine; `arm` receives its Wakeup inside the
// initiation and either stores it (to be fired later) or fires it at once.
template <class Arm>
asio::awaitable<void> suspend(Arm arm) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&arm](auto handler) { arm(Wakeup::make(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace detail

// Coroutines waiting for a change of some state guarded by its owner's mutex.
// Not thread-safe by itself: add and wake under that mutex.
class WaitQueue {
 public:
  void add(std::shared_ptr<detail::Wakeup> w) {
    std::erase_if(waiters_, [](const auto& x) { return x->done(); });
    waiters_.push_back(std::move(w));
  }
  void wake_all() {
    for (auto& w : waiters_) w->fire();
    waiters_.clear();
  }
  // Wakes the longest-waiting coroutine that is still waiting; false when
  // there was none.
  bool wake_one() {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->fire()) return true;
    }
    return false;
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::shared_ptr<detail::Wakeup>> waiters_;
};

// Waits until `attempt`, run under `mu`, gives a value, and returns it. The
// attempt runs again each time `queue` is woken.
template <class Mutex, class Attempt>
auto wait_for(Mutex& mu, WaitQueue& queue, Attempt attempt)
    -> asio::awaitable<typename std::invoke_result_t<Attempt&>::value_type> {
  using R = typename std::invoke_result_t<Attempt&>::value_type;
  for (;;) {
    std::optional<R> got;
    {
      std::lock_guard lock(mu);
      got = attempt();
    }
    if (got) co_return std::move(*got);
    co_await detail::suspend([&](std::shared_ptr<detail::Wakeup> w) {
      std::lock_guard lock(mu);
      got = attempt();
      if (got)
        w->fire();
      else
        queue.add(std::move(w));
    });
    if (got) co_return std::move(*got);
  }
}

// ---------------------------------------------------------------------------
// One-shot reply slots (src/oneshot.hpp) on a coroutine.

// The sent value, or nullopt when the sender went away without sending.
template <class T>
asio::awaitable<std::optional<T>> receive(kestrun::OneshotReceiver<T>& rx) {
  if (!rx.ready())
    co_await detail::suspend(
        [&](std::shared_ptr<detail::Wakeup> w) { rx.on_ready([w] { w->fire(); }); });
  co_return rx.try_take();
}

// ---------------------------------------------------------------------------
// Channels: many senders, one receiver, first in first out.

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;  // guards everything below
  std::deque<T> items;
  std::optional<std::size_t> capacity;  // nullopt: unbounded
  bool closed = false;                  // no more sends
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitQueue receivers;        // the receiver waiting for an item
  WaitQueue senders_waiting;  // senders waiting for room

  bool has_room() const { return !capacity || items.size() < *capacity; }
  void close_locked() {
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
  }
};
}  // namespace detail

// The sending end; copies share the channel. The channel closes for the
// receiver (after what is queued) once the last sender is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item at once, or says why not (the item is then dropped).
  TrySend try_send(T item) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return TrySend::Closed;
    if (!s_->has_room()) return TrySend::Full;
    s_->items.push_back(std::move(item));
    s_->receivers.wake_one();
    return TrySend::Sent;
  }
  // Waits for room and queues the item; false when the channel closed first.
  asio::awaitable<bool> send(T item) const {
    auto s = s_;
    co_return co_await wait_for(s->mu, s->senders_waiting, [&]() -> std::optional<bool> {
      if (s->closed) return false;
      if (!s->has_room()) return std::nullopt;
      s->items.push_back(std::move(item));
      s->receivers.wake_one();
      return true;
    });
  }
  // Closes the channel for every sender; the receiver still gets what is queued.
  void close() const {
    std::lock_guard lock(s_->mu);
    s_->close_locked();
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->close_locked();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end (one per channel). Dropping it closes the channel and
// drops what is queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    // (A struct rather than a nested optional: GCC 12 warns falsely on those.)
    struct Got {
      std::optional<T> item;
    };
    Got got = co_await wait_for(s->mu, s->receivers, [&]() -> std::optional<Got> {
      if (!s->items.empty()) {
        Got g{std::move(s->items.front())};
        s->items.pop_front();
        s->senders_waiting.wake_one();
        return g;
      }
      if (s->closed) return Got{};
      return std::nullopt;
    });
    co_return std::move(got.item);
  }
  // The next item without waiting; nullopt when none is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->senders_waiting.wake_one();
    return item;
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    std::lock_guard lock(s_->mu);
    s_->close_locked();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->close_locked();
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a limit: try_send never answers Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// A lock held across waits; waiters get it in the order they asked.

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto m = std::exchange(m_, nullptr)) m->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex mu_;  // guards locked_ and waiters_
  bool locked_ = false;
  WaitQueue waiters_;
};

// ---------------------------------------------------------------------------
// Races and time limits.

namespace detail {
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The awaitable's value in an optional (co_spawn needs a default-constructible
// result), std::monostate for void.
template <class T>
asio::awaitable<std::optional<Value<T>>> wrap(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}
}  // namespace detail

// Runs both; the first to finish gives the result and the other is cancelled
// (and has ended when race returns). void operations yield std::monostate.
template <class A, class B>
asio::awaitable<std::variant<detail::Value<A>, detail::Value<B>>> race(asio::awaitable<A> a,
                                                                       asio::awaitable<B> b) {
  using V = std::variant<detail::Value<A>, detail::Value<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::wrap(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return V(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return V(std::in_place_index<1>, std::move(*rb));
}

// The completion token of an awaited I/O operation whose failure is a value:
// co_await gives the error code with the results instead of throwing.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Waits `d` on the calling coroutine's executor.
asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

// The operation's result, or nullopt when `limit` passed first (the operation
// is then cancelled). A void operation gives std::monostate.
template <class T>
asio::awaitable<std::optional<detail::Value<T>>> timeout(Clock::duration limit,
                                                         asio::awaitable<T> op) {
  auto r = co_await race(std::move(op), sleep(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}
template <class T>
asio::awaitable<std::optional<detail::Value<T>>> timeout_at(Clock::time_point deadline,
                                                            asio::awaitable<T> op) {
  auto r = co_await race(std::move(op), sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// A value that its owner updates and others watch, seeing every latest value.

template <class T>
class Watch {
 public:
  Watch() : s_(std::make_shared<State>()) {}
  explicit Watch(T initial) : Watch() { s_->value = std::move(initial); }

  // Replaces the value and wakes the watchers.
  void set(T value) const {
    std::lock_guard lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  // No more values: waiting watchers get nullopt.
  void end() const {
    std::lock_guard lock(s_->mu);
    s_->ended = true;
    s_->waiters.wake_all();
  }
  // The current value and its version.
  std::pair<T, std::uint64_t> current() const {
    std::lock_guard lock(s_->mu);
    return {s_->value, s_->version};
  }
  // The first value newer than version `seen`, or nullopt once ended.
  asio::awaitable<std::optional<std::pair<T, std::uint64_t>>> next(std::uint64_t seen) const {
    auto s = s_;
    struct Got {
      std::optional<std::pair<T, std::uint64_t>> item;
    };
    Got got = co_await wait_for(s->mu, s->waiters, [&]() -> std::optional<Got> {
      if (s->version != seen) return Got{std::pair{s->value, s->version}};
      if (s->ended) return Got{};
      return std::nullopt;
    });
    co_return std::move(got.item);
  }

 private:
  struct State {
    std::mutex mu;  // guards everything below
    T value{};
    std::uint64_t version = 0;
    bool ended = false;
    WaitQueue waiters;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Tasks.

namespace detail {
// Records a task that ended with an exception other than its cancellation.
void report_task_failure(std::exception_ptr e);

template <class V>
struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;  // the task runs here; abort emits here
  asio::cancellation_signal signal;            // used on the strand only
  std::mutex mu;                               // guards the three below
  bool finished = false;
  std::optional<V> value;
  WaitQueue joiners;
};
}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running.
template <class T>
class Task {
 public:
  using Value = detail::Value<T>;
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<Value>> s) : s_(std::move(s)) {}

  // Asks the task to stop: its current or next wait ends with cancellation.
  // Nothing happens when it has already finished.
  void abort() const {
    if (!s_) return;
    asio::post(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->finished;
  }
  // Waits for the end: the task's value (moved out to the first joiner), or
  // nullopt when it was aborted or failed.
  asio::awaitable<std::optional<Value>> join() const {
    auto s = s_;
    if (!s) co_return std::nullopt;
    struct Got {
      std::optional<Value> value;
    };
    Got got = co_await wait_for(s->mu, s->joiners, [&]() -> std::optional<Got> {
      if (!s->finished) return std::nullopt;
      return Got{std::move(s->value)};
    });
    co_return std::move(got.value);
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<Value>> s_;
};

// Starts `work` as a task of its own on a strand of `ex`.
template <class T>
Task<T> spawn(asio::any_io_executor ex, asio::awaitable<T> work) {
  using V = detail::Value<T>;
  auto s = std::make_shared<detail::TaskState<V>>(asio::make_strand(ex));
  asio::co_spawn(
      s->strand, detail::wrap(std::move(work)),
      asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e, std::optional<V> v) {
        if (e) detail::report_task_failure(e);
        std::lock_guard lock(s->mu);
        s->finished = true;
        if (!e) s->value = std::move(v);
        s->joiners.wake_all();
      }));
  return Task<T>(s);
}

}  // namespace kestrun::async
