// A phone's network changing under a connection, between two endpoints with
// an impaired path on loopback between them: a NAT rebinding after which the
// server must talk to the new address, and a blackout shorter than the idle
// time-out during which the waiting side keeps probing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "support/impaired_path.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"

namespace {

namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrun::formats::Timing;
using kestrun_test::EndpointPair;
using kestrun_test::ImpairedPath;
using kestrun_test::Loop;
using kestrun_test::symmetric;
using Clock = std::chrono::steady_clock;

// The server's side: echoes every byte of the first stream the client opens
// until the connection ends.
asio::awaitable<void> echo(endpoint::Connection c) {
  auto s = co_await c.accept_bi();
  if (!s) co_return;
  for (;;) {
    std::uint8_t b = 0;
    if (!co_await s->recv.read_exact(std::span(&b, 1))) co_return;
    if (!co_await s->send.write_all(std::span(&b, 1))) co_return;
  }
}

// One byte there and back.
asio::awaitable<bool> round_trip(endpoint::BiStream& s, std::uint8_t b) {
  if (!co_await s.send.write_all(std::span(&b, 1))) co_return false;
  std::uint8_t back = 0;
  if (!co_await s.recv.read_exact(std::span(&back, 1))) co_return false;
  co_return back == b;
}

// The port of the server's current path to the client.
unsigned short server_path_port(const endpoint::Connection& server) {
  auto p = server.selected_path();
  return p ? p->remote.port() : 0;
}

// After the NAT rebinds, the server's end of the connection takes the
// client's new address as its own once the library has checked it: its path
// says so, and its close reaches the client as a close (sent to the old
// address it would be lost, and the client would only time out).
TEST(RemoteNetChange, RebindingMovesTheServerToTheNewAddress) {
  Loop loop;
  EndpointPair pair(loop.executor());
  ImpairedPath path(pair.server.loopback_address(), symmetric(0, 20ms), symmetric(0, 20ms), 23);
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect(path.address());
    auto echoing = async::spawn(ex, echo(p.server));
    auto s = co_await p.client.open_bi();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await round_trip(*s, 1));
    EXPECT_EQ(server_path_port(p.server), path.server_side_port());

    path.rebind();
    const auto new_port = path.server_side_port();
    CO_ASSERT_TRUE(co_await round_trip(*s, 2));  // data crosses from the new port
    // The check of the new address takes a round trip or two.
    for (int i = 0; i < 100 && server_path_port(p.server) != new_port; ++i)
      co_await async::sleep(20ms);
    EXPECT_EQ(server_path_port(p.server), new_port) << "the server keeps the old address";

    p.server.close(kestrun::formats::CLOSE_BYE, "bye");
    auto seen = co_await async::timeout(3s, p.client.closed());
    CO_ASSERT_TRUE(seen.has_value()) << "the server's close never reached the client";
    EXPECT_EQ(seen->kind, endpoint::CloseState::Kind::PeerApplication) << describe(*seen);
    EXPECT_EQ(seen->reason, "bye");
    (void)co_await echoing.join();
    co_await pair.close();
  };
  loop.run(body());
}

// A request sent into a blackout shorter than the idle time-out: while the
// library's loss timer backs off (its probes ever further apart), a probe
// still leaves at least every second, so the request goes through soon after
// the network returns. Keep-alives of the quiet connection are put beyond
// the blackout, so what the path drops in it is the client's request and
// probes.
TEST(RemoteNetChange, ProbesKeepLeavingThroughAShortBlackout) {
  constexpr auto BLACKOUT = 6s;
  // A probe of our own leaves every second; without them the library's
  // doubling intervals leave a silence of some 1.75 s within these 6 s.
  constexpr auto LONGEST_SILENCE = 1400ms;
  constexpr auto ANSWERED_AFTER_RETURN = 2s;
  Loop loop;
  Timing timing;
  timing.keep_alive = 10s;
  EndpointPair pair(loop.executor(), timing);
  ImpairedPath path(pair.server.loopback_address(), symmetric(0, 100ms), symmetric(0, 100ms), 29);
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect(path.address());
    auto echoing = async::spawn(ex, echo(p.server));
    auto s = co_await p.client.open_bi();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await round_trip(*s, 1));
    co_await async::sleep(300ms);  // acknowledgements settle

    path.blackout(std::chrono::duration_cast<std::chrono::milliseconds>(BLACKOUT));
    const auto dark = Clock::now();
    const auto back = dark + BLACKOUT;
    auto answer = async::spawn(ex, round_trip(*s, 2));
    // When the path drops something, seen every 20 ms.
    std::vector<Clock::time_point> drops;
    auto dropped = path.dropped();
    while (Clock::now() < back) {
      co_await async::sleep(20ms);
      if (path.dropped() != dropped) drops.push_back(Clock::now());
      dropped = path.dropped();
    }
    auto answered = co_await async::timeout(10s, answer.join());
    const auto answered_at = Clock::now();

    auto longest = Clock::duration::zero();
    auto last = dark;
    for (auto at : drops) {
      longest = std::max(longest, at - last);
      last = at;
    }
    longest = std::max(longest, back - last);
    EXPECT_GE(drops.size(), 5u) << "probes during the blackout";
    EXPECT_LE(longest, LONGEST_SILENCE)
        << "nothing left for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    CO_ASSERT_TRUE(answered.has_value()) << "no answer 10 s after the network's return";
    EXPECT_TRUE(*answered && **answered);
    EXPECT_LE(answered_at - back, ANSWERED_AFTER_RETURN)
        << "answered "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - back).count()
        << " ms after the network's return";
    p.client.close(0, "done");
    (void)co_await echoing.join();
    co_await pair.close();
  };
  loop.run(body());
}

}  // namespace
