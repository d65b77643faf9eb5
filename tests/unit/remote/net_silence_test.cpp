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

using namespace kestrun_remote;
using namespace std::chrono_literals;
namespace async = kestrun_remote::async;
namespace asio = boost::asio;
namespace net = kestrun_remote::net;
using kestrun_test::Loop;

namespace {

const std::string REMOTE_PROTOCOL(REMOTE_ALPN);

// Forwards datagrams between one client and a server on loopback, until cut.
class SilenceForwarder {
 public:
  explicit SilenceForwarder(net::UdpAddress server) : server_(server) {
    front_ = bound_socket();
    back_ = bound_socket();
    thread_ = std::thread([this] { run(); });
  }
  ~SilenceForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  // The address the client dials.
  net::UdpAddress address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return net::UdpAddress(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  }
  // From now on every datagram is dropped.
  void cut() { cut_ = true; }
  // Drops one datagram in `n` (0: none).
  void lose_one_in(unsigned n) { lose_ = n; }
  // Keeps datagrams back until release(), which sends them on in order.
  void hold() { hold_ = true; }
  void release() { hold_ = false; }
  // Datagrams passed on so far, both ways.
  unsigned forwarded() const { return forwarded_; }

 private:
  static int bound_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
  }
  void run() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_.port());
    sockaddr_in client{};
    bool have_client = false;
    std::vector<char> buf(65536);
    // Held datagrams: toward the server or not, and the bytes.
    std::vector<std::pair<bool, std::string>> held;
    auto pass = [&](bool to_server, const char* data, std::size_t n) {
      if (hold_) {
        held.emplace_back(to_server, std::string(data, n));
        return;
      }
      ++forwarded_;
      if (to_server)
        sendto(back_, data, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      else
        sendto(front_, data, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    };
    while (!stop_) {
      if (!hold_ && !held.empty()) {
        for (auto& [to_server, bytes] : held) pass(to_server, bytes.data(), bytes.size());
        held.clear();
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n =
            recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && !cut_ && !lost()) {
          client = from;
          have_client = true;
          pass(true, buf.data(), static_cast<std::size_t>(n));
        }
      }
      if (fds[1].revents & POLLIN) {
        auto n = recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && !cut_ && have_client && !lost())
          pass(false, buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
  net::UdpAddress server_;
  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<unsigned> lose_{0};
  std::atomic<bool> hold_{false};
  std::atomic<unsigned> forwarded_{0};
  unsigned counter_ = 0;
  bool lost() {
    unsigned n = lose_;
    return n && (++counter_ * 2654435761u) % n == 0;
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
    SilenceForwarder forwarder(server->loopback_address());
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
  SilenceForwarder forwarder(server->loopback_address());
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
  SilenceForwarder forwarder(server->loopback_address());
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
  SilenceForwarder forwarder(server->loopback_address());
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
