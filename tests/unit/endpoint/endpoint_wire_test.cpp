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

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/endpoint/udp_forwarder.hpp"

namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrun_test::EndpointPair;
using kestrun_test::Loop;

namespace {

// Every datagram before path MTU discovery has raised the size; a probe is
// larger.
constexpr std::size_t BASE_DATAGRAM = 1200;

// The server side of the tests: echoes the first byte of the first stream,
// reads the rest of it until the peer finishes it, says so with one more
// byte and waits for the peer to close.
asio::awaitable<bool> echo_then_drain(endpoint::Connection conn) {
  auto s = co_await conn.accept_bi();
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
  co_await conn.closed();
  co_return true;
}

TEST(RemoteNetWire, FirstRepliesLeaveBeforeAnyPathProbeAndDiscoveryRunsLater) {
  Loop loop;
  EndpointPair pair(loop.executor());
  kestrun_test::UdpForwarder forwarder(pair.server.loopback_address());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect(forwarder.address());
    auto serving = async::spawn(ex, echo_then_drain(p.server));
    auto s = co_await p.client.open_bi();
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
    p.client.close(0, "bye");
    auto served = co_await serving.join();
    EXPECT_TRUE(served && *served);
    co_await pair.close();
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
    EndpointPair pair(loop.executor());
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await pair.connect();
      auto serving = async::spawn(ex, echo_then_drain(p.server));
      auto s = co_await p.client.open_bi();
      CO_ASSERT_TRUE(s);
      std::uint8_t b = 1;
      CO_ASSERT_TRUE(co_await s->send.write_all(std::span(&b, 1)));
      // The reply comes after the server's whole post-handshake flight.
      CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
      CO_ASSERT_TRUE(s->send.finish());
      CO_ASSERT_TRUE(co_await s->recv.read_exact(std::span(&b, 1)));
      p.client.close(0, "bye");
      auto served = co_await serving.join();
      EXPECT_TRUE(served && *served);
      co_await pair.close();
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
