// Every wait on a connection ends when the peer falls silent: a loopback UDP
// forwarder stands between the two endpoints and, once cut, drops every
// datagram in both directions. The connection must then end with the idle
// time-out and wake whatever was waiting on it, with an error.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/endpoint/udp_forwarder.hpp"

using kestrun::formats::Timing;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrun_test::EndpointPair;
using kestrun_test::Loop;

namespace {

TEST(RemoteNetSilence, EveryWaitEndsWhenThePeerFallsSilent) {
  enum class Wait { Read, WriteForRoom, OpenBeyondLimit, Accept, Closed };
  for (Wait wait :
       {Wait::Read, Wait::WriteForRoom, Wait::OpenBeyondLimit, Wait::Accept, Wait::Closed}) {
    SCOPED_TRACE(static_cast<int>(wait));
    Loop loop;
    EndpointPair pair(loop.executor(), Timing{}.scaled(0.05));  // idle time-out 750 ms
    kestrun_test::UdpForwarder forwarder(pair.server.loopback_address());
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The server's end stays up, reading nothing.
      auto p = co_await pair.connect(forwarder.address());
      auto& conn = p.client;
      auto s = co_await conn.open_bi();
      CO_ASSERT_TRUE(s);
      std::vector<std::uint8_t> big(wait == Wait::WriteForRoom ? (64u << 20) : 1, 1);
      // What waits: started, then the peer falls silent.
      auto wait_on = [&]() -> asio::awaitable<bool> {
        switch (wait) {
          case Wait::Read: {
            std::uint8_t b = 0;
            co_return static_cast<bool>(co_await s->recv.read_exact(std::span(&b, 1)));
          }
          case Wait::WriteForRoom:
            co_return static_cast<bool>(co_await s->send.write_all(big));
          case Wait::OpenBeyondLimit: {
            std::vector<endpoint::BiStream> open;
            for (int i = 0; i < 4; ++i) {
              auto o = co_await conn.open_bi();
              if (!o) co_return false;
              std::uint8_t b = 1;
              if (!co_await o->send.write_all(std::span(&b, 1))) co_return false;
              open.push_back(std::move(*o));
            }
            co_return true;
          }
          case Wait::Accept:
            co_return static_cast<bool>(co_await conn.accept_bi());
          case Wait::Closed:
            co_return (co_await conn.closed()).is_open();
        }
        co_return true;
      };
      auto waiting = async::spawn(ex, wait_on());
      co_await async::sleep(100ms);
      forwarder.cut();
      auto ended = co_await async::timeout(20s, waiting.join());
      CO_ASSERT_TRUE(ended.has_value()) << "the wait was never woken";
      CO_ASSERT_TRUE(ended->has_value());
      EXPECT_FALSE(**ended) << "the wait ended without an error";
      EXPECT_EQ(conn.close_state().kind, endpoint::CloseState::Kind::TimedOut);
      // The server's end times out as well.
      co_await p.server.closed();
      co_await pair.close();
    };
    loop.run(body());
  }
}

// A path that loses one datagram in 50, acknowledgements included, still
// carries every byte in order and ends the stream.
TEST(RemoteNetSilence, LossyPathCarriesAStream) {
  Loop loop;
  EndpointPair pair(loop.executor());
  kestrun_test::UdpForwarder forwarder(pair.server.loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t total = 32u << 20;
    auto p = co_await pair.connect(forwarder.address());
    auto reading = async::spawn(ex, [](endpoint::Connection c) -> asio::awaitable<std::size_t> {
      auto s = co_await c.accept_bi();
      if (!s) co_return 0;
      std::vector<std::uint8_t> buf(1 << 16);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i)
          if (buf[i] != static_cast<std::uint8_t>((got + i) % 251)) co_return 0;
        got += *n;
      }
      co_return got;
    }(p.server));
    forwarder.lose_one_in(50);
    auto s = co_await p.client.open_bi();
    CO_ASSERT_TRUE(s);
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    auto wrote = co_await s->send.write_all(data);
    CO_ASSERT_TRUE(wrote);
    CO_ASSERT_TRUE(s->send.finish());
    auto served = co_await async::timeout(50s, reading.join());
    CO_ASSERT_TRUE(served.has_value()) << "the transfer never ended";
    EXPECT_EQ(*served, std::optional<std::size_t>(total)) << "bytes lost or out of order";
    p.client.close(0, "done");
    co_await pair.close();
  };
  loop.run(body());
}

// Both sides close while neither has heard the other: each then receives
// the other's close while closing itself. Each repeats its close a few
// times at most, rather than bouncing closes off the other until both
// closing periods end.
TEST(RemoteNetSilence, ClosesThatCrossDoNotBounce) {
  Loop loop;
  EndpointPair pair(loop.executor());
  kestrun_test::UdpForwarder forwarder(pair.server.loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto p = co_await pair.connect(forwarder.address());
    forwarder.hold();
    p.client.close(0, "client");
    p.server.close(0, "server");
    auto before = forwarder.forwarded();
    forwarder.release();
    // Both closing periods run out.
    co_await pair.close();
    EXPECT_LT(forwarder.forwarded() - before, 20u);
    EXPECT_EQ(p.client.close_state().kind, endpoint::CloseState::Kind::ClosedByUs);
  };
  loop.run(body());
}

// Bytes in flight whose acknowledgement is slow to come bring no stream of
// packets: while every datagram is held back for a while, the sender sends
// only its data and the library's loss probes, whose intervals double.
TEST(RemoteNetSilence, BytesInFlightSendNoPacketStream) {
  Loop loop;
  EndpointPair pair(loop.executor());
  kestrun_test::UdpForwarder forwarder(pair.server.loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect(forwarder.address());
    auto echoing = async::spawn(ex, [](endpoint::Connection c) -> asio::awaitable<bool> {
      auto s = co_await c.accept_bi();
      if (!s) co_return false;
      for (int i = 0; i < 2; ++i) {
        std::uint8_t b = 0;
        if (!co_await s->recv.read_exact(std::span(&b, 1))) co_return false;
        if (!co_await s->send.write_all(std::span(&b, 1))) co_return false;
      }
      co_await c.closed();
      co_return true;
    }(p.server));
    auto s = co_await p.client.open_bi();
    CO_ASSERT_TRUE(s);
    // One exchange first, so that the connection has a round-trip sample
    // and paces what it sends.
    std::uint8_t b = 1;
    CO_ASSERT_TRUE(co_await s->send.write_all(std::span(&b, 1)));
    CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));

    forwarder.hold();
    auto before = forwarder.forwarded();
    CO_ASSERT_TRUE(co_await s->send.write_all(std::span(&b, 1)));
    co_await async::sleep(300ms);
    forwarder.release();
    auto echoed = co_await async::timeout(10s, s->recv.read_exact(std::span(&b, 1)));
    CO_ASSERT_TRUE(echoed.has_value()) << "the byte never came back";
    EXPECT_TRUE(*echoed);
    // The byte, a few loss probes (about ten within 300 ms) and the replies.
    EXPECT_LT(forwarder.forwarded() - before, 60u);
    p.client.close(0, "done");
    auto served = co_await echoing.join();
    EXPECT_TRUE(served && *served);
    co_await pair.close();
  };
  loop.run(body());
}

}  // namespace
