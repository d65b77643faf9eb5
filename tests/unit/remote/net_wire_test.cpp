// What the endpoint puts on the wire around the handshake: the first replies
// are not held behind a path MTU probe (discovery still runs once the
// connection is under way), and TLS neither offers nor issues session
// tickets, since sessions are never resumed.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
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

const std::string WIRE_PROTOCOL(REMOTE_ALPN);
// Every datagram before path MTU discovery has raised the size; a probe is
// larger.
constexpr std::size_t BASE_DATAGRAM = 1200;

// The server side of the tests: echoes the first byte of the first stream,
// reads the rest of it until the peer finishes it, says so with one more
// byte and waits for the peer to close.
asio::awaitable<bool> echo_then_drain(net::Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return false;
  auto conn = co_await incoming->handshake();
  if (!conn) co_return false;
  auto s = co_await conn->accept_bi();
  if (!s) co_return false;
  std::uint8_t b = 0;
  if (!co_await s->recv.read_exact(std::span(&b, 1))) co_return false;
  if (!co_await s->send.write_all(std::span(&b, 1))) co_return false;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await s->recv.read_some(buf);
    if (!n) co_return false;
    if (*n == 0) break;
  }
  if (!co_await s->send.write_all(std::span(&b, 1))) co_return false;
  co_await conn->closed();
  co_return true;
}

TEST(RemoteNetWire, FirstRepliesLeaveBeforeAnyPathProbeAndDiscoveryRunsLater) {
  Loop loop;
  auto server =
      net::build_endpoint(loop.executor(), {}, {WIRE_PROTOCOL}, net::SecretKey::generate());
  auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate());
  ASSERT_TRUE(server && client);
  kestrun_test::UdpForwarder forwarder(server->loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto serving = async::spawn(ex, echo_then_drain(*server));
    auto conn = co_await client->connect(forwarder.address(), server->public_key(), WIRE_PROTOCOL);
    CO_ASSERT_TRUE(conn) << conn.error();
    auto s = co_await conn->open_bi();
    CO_ASSERT_TRUE(s);
    std::uint8_t b = 7;
    CO_ASSERT_TRUE(co_await s->send.write_all(std::span(&b, 1)));
    CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
    EXPECT_EQ(b, 7);
    // Handshake, request and reply: nothing larger than the base size, so
    // no probe went ahead of them.
    auto early = forwarder.sizes();
    EXPECT_GE(early.size(), 4u);
    for (auto size : early) EXPECT_LE(size, BASE_DATAGRAM);
    // A transfer once the connection is under way: discovery sends its
    // probe and then larger packets.
    std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!forwarder.saw_larger_than(BASE_DATAGRAM) && std::chrono::steady_clock::now() < deadline)
      CO_ASSERT_TRUE(co_await s->send.write_all(chunk));
    EXPECT_TRUE(forwarder.saw_larger_than(BASE_DATAGRAM))
        << "path MTU discovery never sent a probe";
    CO_ASSERT_TRUE(s->send.finish());
    CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
    conn->close(0, "bye");
    auto served = co_await serving.join();
    EXPECT_TRUE(served && *served);
    co_await client->close();
    co_await server->close();
  };
  loop.run(body());
}

// GnuTLS's own handshake log, captured for one connection.
std::mutex tls_log_mu;
std::string tls_log;
void keep_tls_log(int, const char* line) {
  std::lock_guard lock(tls_log_mu);
  tls_log += line;
}

TEST(RemoteNetWire, NoSessionTicketIsOfferedOrIssued) {
  gnutls_global_set_log_function(keep_tls_log);
  gnutls_global_set_log_level(4);
  {
    Loop loop;
    auto server =
        net::build_endpoint(loop.executor(), {}, {WIRE_PROTOCOL}, net::SecretKey::generate());
    auto client = net::build_endpoint(loop.executor(), {}, {}, net::SecretKey::generate());
    ASSERT_TRUE(server && client);
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto serving = async::spawn(ex, echo_then_drain(*server));
      auto conn =
          co_await client->connect(server->loopback_address(), server->public_key(), WIRE_PROTOCOL);
      CO_ASSERT_TRUE(conn) << conn.error();
      auto s = co_await conn->open_bi();
      CO_ASSERT_TRUE(s);
      std::uint8_t b = 1;
      CO_ASSERT_TRUE(co_await s->send.write_all(std::span(&b, 1)));
      // The reply comes after the server's whole post-handshake flight.
      CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
      CO_ASSERT_TRUE(s->send.finish());
      CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
      conn->close(0, "bye");
      auto served = co_await serving.join();
      EXPECT_TRUE(served && *served);
      co_await client->close();
      co_await server->close();
    };
    loop.run(body());
  }
  gnutls_global_set_log_level(0);
  std::lock_guard lock(tls_log_mu);
  // The log was captured at all: the client's hello lists its protocol id.
  EXPECT_NE(tls_log.find("Sending extension ALPN"), std::string::npos);
  for (const char* absent :
       {"Sending extension Session Ticket", "Sending extension PSK Key Exchange",
        "NEW SESSION TICKET", "parsing session ticket"})
    EXPECT_EQ(tls_log.find(absent), std::string::npos) << absent;
}

}  // namespace
