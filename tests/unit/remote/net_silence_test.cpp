// Every wait on a connection ends when the peer falls silent: a loopback UDP
// forwarder stands between the two endpoints and, once cut, drops every
// datagram in both directions. The connection must then end with the idle
// time-out and wake whatever was waiting on it, with an error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote/async.hpp"
#include "remote/constants.hpp"
#include "remote/net.hpp"
#include "unit/remote/loop.hpp"
#include "unit/remote/udp_forwarder.hpp"

using namespace kestrun_remote;
using namespace std::chrono_literals;
namespace async = kestrun_remote::async;
namespace asio = boost::asio;
namespace net = kestrun_remote::net;
using kestrun_test::Loop;

namespace {

const std::string REMOTE_PROTOCOL(REMOTE_ALPN);

TEST(RemoteNetSilence, EveryWaitEndsWhenThePeerFallsSilent) {
  enum class Wait { Read, WriteForRoom, OpenBeyondLimit, Accept, Closed };
  for (Wait wait :
       {Wait::Read, Wait::WriteForRoom, Wait::OpenBeyondLimit, Wait::Accept, Wait::Closed}) {
    SCOPED_TRACE(static_cast<int>(wait));
    Timing timing = Timing{}.scaled(0.05);  // idle time-out 750 ms
    Loop loop;
    auto server = net::build_endpoint(loop.executor(), {}, {REMOTE_PROTOCOL},
                                      net::SecretKey::generate(), timing);
    auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate(), timing);
    ASSERT_TRUE(server && client);
    kestrun_test::UdpForwarder forwarder(server->loopback_address());
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto accepting = async::spawn(ex, [](net::Endpoint server) -> asio::awaitable<bool> {
        auto in = co_await server.accept();
        if (!in) co_return false;
        auto c = co_await in->handshake();
        if (!c) co_return false;
        // Keep the server's connection up, reading nothing.
        co_await c->closed();
        co_return true;
      }(*server));
      auto conn =
          co_await client->connect(forwarder.address(), server->public_key(), REMOTE_PROTOCOL);
      CO_ASSERT_TRUE(conn) << conn.error();
      auto s = co_await conn->open_bi();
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
            std::vector<net::BiStream> open;
            for (int i = 0; i < 4; ++i) {
              auto o = co_await conn->open_bi();
              if (!o) co_return false;
              std::uint8_t b = 1;
              if (!co_await o->send.write_all(std::span(&b, 1))) co_return false;
              open.push_back(std::move(*o));
            }
            co_return true;
          }
          case Wait::Accept:
            co_return static_cast<bool>(co_await conn->accept_bi());
          case Wait::Closed:
            co_return (co_await conn->closed()).is_open();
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
      EXPECT_EQ(conn->close_state().kind, net::CloseState::Kind::TimedOut);
      {
        auto served = co_await accepting.join();
        EXPECT_TRUE(served && *served);
      }
      co_await client->close();
      co_await server->close();
    };
    loop.run(body());
  }
}

// A path that loses one datagram in 50, acknowledgements included, still
// carries every byte in order and ends the stream.
TEST(RemoteNetSilence, LossyPathCarriesAStream) {
  Loop loop;
  auto server =
      net::build_endpoint(loop.executor(), {}, {REMOTE_PROTOCOL}, net::SecretKey::generate());
  auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate());
  ASSERT_TRUE(server && client);
  kestrun_test::UdpForwarder forwarder(server->loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t total = 32u << 20;
    auto reading = async::spawn(ex, [](net::Endpoint server) -> asio::awaitable<std::size_t> {
      auto in = co_await server.accept();
      if (!in) co_return 0;
      auto c = co_await in->handshake();
      if (!c) co_return 0;
      auto s = co_await c->accept_bi();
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
    }(*server));
    auto conn =
        co_await client->connect(forwarder.address(), server->public_key(), REMOTE_PROTOCOL);
    CO_ASSERT_TRUE(conn) << conn.error();
    forwarder.lose_one_in(50);
    auto s = co_await conn->open_bi();
    CO_ASSERT_TRUE(s);
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    auto wrote = co_await s->send.write_all(data);
    CO_ASSERT_TRUE(wrote);
    CO_ASSERT_TRUE(s->send.finish());
    auto served = co_await async::timeout(50s, reading.join());
    CO_ASSERT_TRUE(served.has_value()) << "the transfer never ended";
    EXPECT_EQ(*served, std::optional<std::size_t>(total)) << "bytes lost or out of order";
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
  };
  loop.run(body());
}

// Both sides close while neither has heard the other: each then receives
// the other's close while closing itself. Each repeats its close a few
// times at most, rather than bouncing closes off the other until both
// closing periods end.
TEST(RemoteNetSilence, ClosesThatCrossDoNotBounce) {
  Loop loop;
  auto server =
      net::build_endpoint(loop.executor(), {}, {REMOTE_PROTOCOL}, net::SecretKey::generate());
  auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate());
  ASSERT_TRUE(server && client);
  kestrun_test::UdpForwarder forwarder(server->loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto accepting = async::spawn(
        ex, [](net::Endpoint server) -> asio::awaitable<std::optional<net::Connection>> {
          auto in = co_await server.accept();
          if (!in) co_return std::nullopt;
          auto c = co_await in->handshake();
          if (!c) co_return std::nullopt;
          co_return *c;
        }(*server));
    auto conn =
        co_await client->connect(forwarder.address(), server->public_key(), REMOTE_PROTOCOL);
    CO_ASSERT_TRUE(conn) << conn.error();
    auto hosted = co_await accepting.join();
    CO_ASSERT_TRUE(hosted && *hosted);
    forwarder.hold();
    conn->close(0, "client");
    (*hosted)->close(0, "server");
    auto before = forwarder.forwarded();
    forwarder.release();
    // Both closing periods run out.
    co_await client->close();
    co_await server->close();
    EXPECT_LT(forwarder.forwarded() - before, 20u);
    EXPECT_EQ(conn->close_state().kind, net::CloseState::Kind::ClosedByUs);
  };
  loop.run(body());
}

// Bytes in flight whose acknowledgement is slow to come bring no stream of
// packets: while every datagram is held back for a while, the sender sends
// only its data and the library's loss probes, whose intervals double.
TEST(RemoteNetSilence, BytesInFlightSendNoPacketStream) {
  Loop loop;
  auto server =
      net::build_endpoint(loop.executor(), {}, {REMOTE_PROTOCOL}, net::SecretKey::generate());
  auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate());
  ASSERT_TRUE(server && client);
  kestrun_test::UdpForwarder forwarder(server->loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echoing = async::spawn(ex, [](net::Endpoint server) -> asio::awaitable<bool> {
      auto in = co_await server.accept();
      if (!in) co_return false;
      auto c = co_await in->handshake();
      if (!c) co_return false;
      auto s = co_await c->accept_bi();
      if (!s) co_return false;
      for (int i = 0; i < 2; ++i) {
        std::uint8_t b = 0;
        if (!co_await s->recv.read_exact(std::span(&b, 1))) co_return false;
        if (!co_await s->send.write_all(std::span(&b, 1))) co_return false;
      }
      co_await c->closed();
      co_return true;
    }(*server));
    auto conn =
        co_await client->connect(forwarder.address(), server->public_key(), REMOTE_PROTOCOL);
    CO_ASSERT_TRUE(conn) << conn.error();
    auto s = co_await conn->open_bi();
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
    conn->close(0, "done");
    auto served = co_await echoing.join();
    EXPECT_TRUE(served && *served);
    co_await client->close();
    co_await server->close();
  };
  loop.run(body());
}

}  // namespace
