// Endpoints through the relay service on loopback, against the same endpoints
// on their direct UDP path, in the same run:
//   connect: dial to the first byte back on a stream, median of 100;
//            aim: the relay at most 3 times the direct path.
//   stream:  64 MiB over one stream; aim: the relay at least 40% of the
//            direct path's MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/relays/server.hpp"
#include "peer/relays/service.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace relays = kestrun::relays;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Dial = std::function<asio::awaitable<kestrun::Result<endpoint::Connection, std::string>>()>;

namespace {

// One client endpoint and one server endpoint share a three-thread io_context with a relay service
// bound to loopback. main wraps each way of dialling in a Dial closure, so connect_time and
// stream_rate measure both paths with the same code, one after the other. The probes and serve
// share a small protocol: a lone byte of 1, or the end of the stream, gets a one-byte answer, and
// that answer stops the clock. A probe that fails throws, and the exception reaches main through
// the future.
constexpr int kConnects = 100;
constexpr std::size_t kStreamBytes = 64u << 20;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
// Takes a copy because it sorts. An even count gives the upper of the two middle values: 100
// samples pick index 50, the 51st smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Echoes one byte on the first stream of every connection; a connection
// whose first stream carries more is read to its end and answered once.
asio::awaitable<void> serve(endpoint::Endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server.accept();
    // Accepting ends once the endpoint is closed, and that lets main's serving.get() return.
    if (!incoming) co_return;
    // Each connection runs in its own coroutine, so a long transfer doesn't hold up the next
    // accept. The Incoming is a parameter, not a capture, because parameters live in the coroutine
    // frame while the lambda object is gone after this statement.
    async::spawn(ex, [](endpoint::Incoming in) -> asio::awaitable<void> {
      auto conn = co_await in.handshake();
      if (!conn) co_return;
      auto s = co_await conn->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(1 << 17);
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || *n == 0) break;
        // The connect probe leaves its sending side open, so waiting for the end of the stream
        // here would leave both sides waiting. The bulk stream is filled with 0x5a, so a one-byte
        // read of it can't match.
        if (*n == 1 && buf[0] == 1) break;  // a connect probe
      }
      co_await s->send.write_all(std::span(buf.data(), 1));
      // Keeps the connection handle in this frame until the connection is closed, after the client
      // has read its answer.
      co_await conn->closed();
    }(std::move(*incoming)));
  }
}

asio::awaitable<double> connect_time(Dial dial) {
  std::vector<double> times;
  for (int i = 0; i < kConnects; ++i) {
    // The clock starts before the dial, so a sample covers the handshake, opening the stream and
    // one byte's round trip.
    auto t0 = Clock::now();
    auto conn = co_await dial();
    if (!conn) throw std::runtime_error(conn.error());
    auto s = co_await conn->open_bi();
    std::uint8_t b = 1;
    co_await s->send.write_all(std::span(&b, 1));
    if (!co_await s->recv.read_exact(std::span(&b, 1))) throw std::runtime_error("no echo");
    times.push_back(seconds(Clock::now() - t0));
    conn->close(0, "bye");
  }
  co_return median(times);
}

asio::awaitable<double> stream_rate(Dial dial) {
  auto conn = co_await dial();
  if (!conn) throw std::runtime_error(conn.error());
  auto s = co_await conn->open_bi();
  // The fill may be any byte but 1, which serve would take for a connect probe.
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  auto t0 = Clock::now();
  // 64 chunks of 1 MiB make exactly kStreamBytes. A size that isn't a multiple of the chunk would
  // send more than the rate below counts.
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
    co_await s->send.write_all(chunk);
  (void)s->send.finish();
  std::uint8_t done = 0;
  // serve answers only after reading to the end of the stream, so the time covers delivery to the
  // server and not merely handing the bytes to the local send side.
  if (!co_await s->recv.read_exact(std::span(&done, 1))) throw std::runtime_error("no answer");
  double elapsed = seconds(Clock::now() - t0);
  conn->close(0, "bye");
  co_return static_cast<double>(kStreamBytes) / elapsed;
}

}  // namespace

int main() {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  // Blocks the calling thread until the coroutine ends and rethrows what it threw; the io threads
  // do the work meanwhile.
  auto run = [&](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future).get(); };

  relays::ServiceOptions options;
  // Port 0 lets the system pick a free port, so the URL is built from the address the service
  // reports after binding.
  options.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto service = relays::RelayService::spawn(io.get_executor(), options);
  if (!service) {
    std::fprintf(stderr, "relay: %s\n", service.error().c_str());
    return 1;
  }
  auto url = relays::relay_url(*(*service)->local_address());
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{url}, std::nullopt};
  const std::string alpn(REMOTE_ALPN);
  auto server_key = endpoint::SecretKey::generate();
  auto server = endpoint::build_endpoint(io.get_executor(), setting, {alpn}, server_key);
  auto client =
      endpoint::build_endpoint(io.get_executor(), setting, {}, endpoint::SecretKey::generate());
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  auto serving = asio::co_spawn(io, serve(*server), asio::use_future);
  // Coroutines, so that the key outlives the dial that refers to it.
  const Key server_public = server_key.public_key();
  Dial direct = [&]() -> asio::awaitable<kestrun::Result<endpoint::Connection, std::string>> {
    co_return co_await client->connect(server->loopback_address(), server_public, alpn);
  };
  Dial relayed = [&]() -> asio::awaitable<kestrun::Result<endpoint::Connection, std::string>> {
    co_return co_await client->connect_relay(url, server_public, alpn);
  };

  // Each run ends before the next begins, so the measurements don't compete with one another.
  double direct_connect = run(connect_time(direct));
  double relay_connect = run(connect_time(relayed));
  double direct_rate = run(stream_rate(direct));
  double relay_rate = run(stream_rate(relayed));

  run(client->close());
  // Must come before serving.get(), which waits for the accept loop to end.
  run(server->close());
  serving.get();
  (*service)->shutdown();

  std::printf("direct connect to first stream byte (floor): %.1f us\n", direct_connect * 1e6);
  std::printf("relay connect to first stream byte: %.1f us = %.2fx direct (aim <= 3x)\n",
              relay_connect * 1e6, relay_connect / direct_connect);
  std::printf("direct single stream (floor): %.0f MB/s\n", direct_rate / 1e6);
  std::printf("relay single stream: %.0f MB/s = %.0f%% of direct (aim >= 40%%)\n", relay_rate / 1e6,
              100.0 * relay_rate / direct_rate);
  // Without this the io threads would stay in run() and the joins would never return.
  guard.reset();
  for (auto& t : threads) t.join();
  return 0;
}
