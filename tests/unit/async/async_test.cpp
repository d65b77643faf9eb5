/*
 * Checks the coroutine primitives from async.hpp: oneshot and queued channels, timeout, race,
 * mutex and spawned tasks. Where a test has to wait, it writes a coroutine body and hands it to
 * Loop::run; the dropped-receiver test uses non-waiting calls and needs no loop. Outcomes come
 * back as optionals, with an empty one standing for a closed channel, an expired timeout or an
 * aborted task.
 */
#include "peer/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "unit/async/loop.hpp"

namespace async = kestrun::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrun_test::Loop;

namespace {

TEST(RemoteAsync, OneshotGivesTheValueOrTheSendersDeparture) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = kestrun::make_oneshot<std::string>();
    // The send comes from another thread, so it may land before or after the receive begins; both
    // orders must give the value.
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("answer"); });
    {
      auto got_ = co_await async::receive(rx);
      EXPECT_EQ(got_, "answer");
    }
    sender.join();

    auto [tx2, rx2] = kestrun::make_oneshot<std::string>();
    // Moving tx2 into a local destroys it on this thread with nothing sent, which must wake the
    // receiver with nullopt.
    std::thread dropper([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
    {
      auto got_ = co_await async::receive(rx2);
      EXPECT_EQ(got_, std::nullopt);
    }
    dropper.join();
  };
  loop.run(body());
}

TEST(RemoteAsync, BoundedChannelRefusesWhenFullAndWaitsForRoom) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::make_bounded<int>(2);
    EXPECT_EQ(tx.try_send(1), async::TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), async::TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), async::TrySend::Full);
    // A waiting send completes once the receiver makes room.
    auto sender = async::spawn(co_await asio::this_coro::executor, tx.send(4));
    {
      // Taking 1 leaves 2 queued and one slot free. The 4 goes in behind 2, whether or not the
      // spawned send had already begun to wait.
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, 1);
    }
    {
      // join() wraps the task's bool in an optional, so this fails both for a refused send and for
      // a task that gave no result.
      auto got_ = co_await sender.join();
      EXPECT_EQ(got_, true);
    }
    {
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, 2);
    }
    {
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, 4);
    }
    // Closed by the receiver: later sends fail, waiting senders too.
    rx.close();
    EXPECT_EQ(tx.try_send(5), async::TrySend::Closed);
    {
      auto got_ = co_await tx.send(6);
      EXPECT_FALSE(got_);
    }
    {
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, std::nullopt);
    }
  };
  loop.run(body());
}

TEST(RemoteAsync, ChannelEndsAfterTheLastSenderAndKeepsOrder) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::make_unbounded<int>();
    {
      auto second = tx;
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(second.try_send(i), async::TrySend::Sent);
      // The original sender must go too: while tx lived, the final receive below would wait
      // instead of ending with nullopt.
      auto gone = std::move(tx);
    }
    for (int i = 0; i < 1000; ++i) {
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, i);
    }
    {
      auto got_ = co_await rx.receive();
      EXPECT_EQ(got_, std::nullopt);
    }
  };
  loop.run(body());
}

TEST(RemoteAsync, DroppedReceiverClosesTheChannel) {
  // One item in four slots leaves room, so the refusal of "b" can come from the closing alone.
  auto [tx, rx] = async::make_bounded<std::string>(4);
  EXPECT_EQ(tx.try_send("a"), async::TrySend::Sent);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send("b"), async::TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(RemoteAsync, TimeoutCancelsTheWaitWithoutLosingAnItem) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::make_unbounded<int>();
    // tx is still alive and has sent nothing, so the timer is what ends this wait.
    auto none = co_await async::timeout(50ms, rx.receive());
    EXPECT_FALSE(none.has_value());
    // The cancelled receive left nothing behind: the next one gets the item.
    EXPECT_EQ(tx.try_send(7), async::TrySend::Sent);
    auto got = co_await async::timeout(10s, rx.receive());
    // A plain ASSERT_ macro uses return, which a coroutine does not allow. The check must stop the
    // body here, before got is dereferenced.
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
  };
  loop.run(body());
}

TEST(RemoteAsync, RaceGivesTheFirstAndEndsTheOther) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::make_unbounded<int>();
    EXPECT_EQ(tx.try_send(3), async::TrySend::Sent);
    // The item is already queued, so the receive wins with index 0 and the ten-second sleep has to
    // be cancelled.
    auto r = co_await async::race(rx.receive(), async::sleep(10s));
    CO_ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 3);
  };
  loop.run(body());
}

TEST(RemoteAsync, MutexServesWaitersInArrivalOrder) {
  // One thread: a waiter reports its start and queues on the lock in one go,
  // before this coroutine runs again.
  Loop loop(1);
  auto body = [&]() -> asio::awaitable<void> {
    async::AsyncMutex mutex;
    std::vector<int> order;
    std::mutex order_mu;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    auto [started_tx, started_rx] = async::make_unbounded<int>();
    std::vector<async::Task<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      // The lambda takes parameters instead of captures: they live in the coroutine frame, while
      // the closure is a temporary that is gone after this statement. The referenced locals must
      // outlive the tasks, which the joins below ensure.
      tasks.push_back(
          async::spawn(ex,
                       [](async::AsyncMutex& m, std::vector<int>& out, std::mutex& out_mu, int id,
                          async::Sender<int> started) -> asio::awaitable<void> {
                         started.try_send(id);
                         auto g = co_await m.lock();
                         std::lock_guard lock(out_mu);
                         out.push_back(id);
                       }(mutex, order, order_mu, i, started_tx)));
      // Waiting for the start report before spawning the next task fixes the queue order as 0 to
      // 4.
      co_await started_rx.receive();
    }
    held.unlock();
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      EXPECT_TRUE(joined.has_value());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock().has_value());
  };
  loop.run(body());
}

TEST(RemoteAsync, CancelledLockWaiterPassesTheLockOn) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    async::AsyncMutex mutex;
    auto held = co_await mutex.lock();
    auto gave_up = co_await async::timeout(20ms, mutex.lock());
    EXPECT_FALSE(gave_up.has_value());
    held.unlock();
    // If the cancelled waiter still held a place in the queue, the unlock could hand it the lock
    // and this attempt would run out of time.
    auto again = co_await async::timeout(10s, mutex.lock());
    EXPECT_TRUE(again.has_value());
  };
  loop.run(body());
}

TEST(RemoteAsync, AbortEndsATaskAtItsWait) {
  Loop loop;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_unbounded<int>();
    // The receiver is passed by value so that the coroutine frame owns it and destroys it when the
    // task ends. A closed channel would give -1, distinct from the nullopt of an abort.
    auto waiting = async::spawn(ex, [](async::Receiver<int> r) -> asio::awaitable<int> {
      auto v = co_await r.receive();
      co_return v.value_or(-1);
    }(std::move(rx)));
    waiting.abort();
    {
      auto got_ = co_await waiting.join();
      EXPECT_EQ(got_, std::nullopt);
    }
    EXPECT_TRUE(waiting.finished());
    // The aborted task dropped its receiver: the channel is closed.
    EXPECT_EQ(tx.try_send(1), async::TrySend::Closed);

    auto value = async::spawn(ex, []() -> asio::awaitable<int> { co_return 42; }());
    {
      auto got_ = co_await value.join();
      EXPECT_EQ(got_, 42);
    }
    value.abort();  // finished already: nothing happens
  };
  loop.run(body());
}

}  // namespace
