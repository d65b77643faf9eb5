// Handshakes the endpoint accepts per second on loopback, a client dialling
// with four handshakes in flight (each proving both keys) and the server
// taking each connection and closing it (the client's dial ends when it
// hears that close):
//   without Retry: the server keeps state from the client's first Initial;
//   with Retry:    every client first proves its address (the server's
//                  answer to a flood, see the endpoint's admission);
// against the floor of a plain UDP echo on loopback in the same run (round
// trips per second, one after another, one thread per side as for the
// endpoints). A handshake is two round trips plus the key work, a Retry one
// more round trip, so the aims are: without Retry at least 1% of the echo's
// rate; with Retry at least 70% of the rate without.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/udp_echo.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"

namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHandshakes = 600;
constexpr int kInFlight = 4;  // below the per-address cap on handshakes in progress
constexpr int kEchoes = 4000;
const std::string kProtocol(kestrun::formats::REMOTE_ALPN);

// Takes every connection, completes its handshake and closes it.
asio::awaitable<void> accept_all(endpoint::Endpoint server, std::atomic<int>& accepted) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto handshake = [](endpoint::Incoming in, std::atomic<int>& n) -> asio::awaitable<void> {
      auto conn = co_await in.handshake();
      if (!conn) co_return;
      ++n;
      conn->close(0, "bye");
    };
    async::spawn(co_await asio::this_coro::executor, handshake(std::move(*incoming), accepted));
  }
}

// One of the client's dialling lanes: its share of the handshakes, one after
// another.
asio::awaitable<int> dial_lane(endpoint::Endpoint client, endpoint::UdpAddress to,
                               kestrun::formats::Key key, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await client.connect(to, key, kProtocol);
    if (!conn) {
      ++failed;
      continue;
    }
    // Done when the server has taken the connection and closed it.
    co_await conn->closed();
  }
  co_return failed;
}

asio::awaitable<int> dial_all(endpoint::Endpoint client, endpoint::UdpAddress to,
                              kestrun::formats::Key key) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<int>> lanes;
  for (int i = 0; i < kInFlight; ++i)
    lanes.push_back(async::spawn(ex, dial_lane(client, to, key, kHandshakes / kInFlight)));
  int failed = 0;
  for (auto& lane : lanes) failed += (co_await lane.join()).value_or(kHandshakes);
  co_return failed;
}

// Handshakes per second accepted by a server that sends a Retry from
// `retry_from` handshakes in progress on.
double handshakes_per_second(asio::io_context& server_io, asio::io_context& client_io,
                             std::size_t retry_from) {
  endpoint::EndpointOptions options;
  options.retry_from = retry_from;
  kestrun::formats::Timing timing;
  timing.drain_limit = std::chrono::milliseconds(200);
  auto server = endpoint::build_endpoint(server_io.get_executor(), {}, {kProtocol},
                                         endpoint::SecretKey::generate(), timing, options);
  auto client = endpoint::build_endpoint(client_io.get_executor(), {}, {},
                                         endpoint::SecretKey::generate(), timing);
  if (!server || !client) throw std::runtime_error("bind failed");
  std::atomic<int> accepted{0};
  auto serving = asio::co_spawn(server_io, accept_all(*server, accepted), asio::use_future);
  auto t0 = Clock::now();
  int failed =
      asio::co_spawn(client_io, dial_all(*client, server->loopback_address(), server->public_key()),
                     asio::use_future)
          .get();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) throw std::runtime_error(std::to_string(failed) + " handshakes failed");
  asio::co_spawn(client_io, client->close(), asio::use_future).get();
  asio::co_spawn(server_io, server->close(), asio::use_future).get();
  serving.get();
  return accepted.load() / elapsed;
}

}  // namespace

int main() {
  asio::io_context server_io, client_io;
  auto server_guard = asio::make_work_guard(server_io);
  auto client_guard = asio::make_work_guard(client_io);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  int status = 0;
  {
    kestrun_bench::UdpEcho echo;
    double trip_before = echo.median_trip(kEchoes);
    try {
      double plain =
          handshakes_per_second(server_io, client_io, std::numeric_limits<std::size_t>::max());
      double retried = handshakes_per_second(server_io, client_io, 0);
      // The stricter floor of two, measured around the handshakes.
      double trip = std::min(trip_before, echo.median_trip(kEchoes));
      double echoes = 1.0 / trip;
      std::printf("udp echo (floor): %.0f round trips/s (%.1f us each)\n", echoes, trip * 1e6);
      std::printf(
          "handshakes accepted without Retry: %.0f/s = %.1f%% of the echo rate (aim >= 1%%)\n",
          plain, 100.0 * plain / echoes);
      std::printf(
          "handshakes accepted with Retry: %.0f/s = %.1f%% of the echo rate, %.0f%% of the rate "
          "without (aim >= 70%%)\n",
          retried, 100.0 * retried / echoes, 100.0 * retried / plain);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_handshakes: %s\n", e.what());
      status = 1;
    }
  }
  server_guard.reset();
  client_guard.reset();
  server_thread.join();
  client_thread.join();
  return status;
}
