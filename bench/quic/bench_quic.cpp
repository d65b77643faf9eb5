// The peer-to-peer endpoint on loopback, against plain UDP measured in the
// same run:
//   connect: dial to the first byte back on a stream (handshake with both
//            keys proven, stream opened, one byte echoed), median of 200,
//            against the median round trip of a 64-byte UDP echo (2000
//            back to back, before and after the QUIC runs; the lower of the
//            two medians); each side has one thread, for the echo as for
//            the endpoints, and every dial starts once the server has seen
//            the previous connection close; aim: at most 30 times the
//            round trip.
//   stream:  256 MiB over one stream, against a blast of 1452-byte datagrams
//            from one socket to another (bytes that arrived per second);
//            aim: at least 25% of the blast.
// `bench_quic connect [N]` or `bench_quic stream` runs one half only (with
// both floors), for profiling; N sets the number of connects.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using namespace kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using kestrun_bench::udp_socket;
using kestrun_bench::UdpEcho;

namespace {

int kConnects = 200;  // `bench_quic connect N` changes it
constexpr int kEchoes = 2000;
constexpr std::size_t kDatagram = 1452;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kBlastDatagrams = 200'000;  // about 290 MB

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bytes per second that arrive when one socket sends datagrams as fast as it
// can to another read by a second thread.
double udp_blast() {
  sockaddr_in a{}, b{};
  int fa = udp_socket(a), fb = udp_socket(b);
  timeval tv{0, 200'000};
  setsockopt(fb, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<std::size_t> received{0};
  Clock::time_point last;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = recv(fb, buf.data(), buf.size(), 0);
      if (n <= 0) break;  // quiet for 200 ms: the blast is over
      last = Clock::now();
      received += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> payload(kDatagram, 'x');
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < kBlastDatagrams; ++i)
    sendto(fa, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b);
  reader.join();
  close(fa);
  close(fb);
  return static_cast<double>(received) / seconds(last - t0);
}

// Echoes one byte per connection; says on `ended` when each connection has
// closed, so that the next dial meets an idle server.
asio::awaitable<void> echo_server(endpoint::Endpoint server, async::Sender<int> ended) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    if (!conn) continue;
    auto s = co_await conn->accept_bi();
    if (!s) continue;
    std::uint8_t b = 0;
    if (co_await s->recv.read_exact(std::span(&b, 1))) co_await s->send.write_all(std::span(&b, 1));
    co_await conn->closed();
    ended.try_send(0);
  }
}

asio::awaitable<double> quic_connect(endpoint::Endpoint& client, endpoint::Endpoint& server,
                                     async::Receiver<int>& ended) {
  std::vector<double> times;
  for (int i = 0; i < kConnects; ++i) {
    auto t0 = Clock::now();
    auto conn = co_await client.connect(server.loopback_address(), server.public_key(),
                                        std::string(REMOTE_ALPN));
    if (!conn) throw std::runtime_error(conn.error());
    auto s = co_await conn->open_bi();
    std::uint8_t b = 1;
    co_await s->send.write_all(std::span(&b, 1));
    if (!co_await s->recv.read_exact(std::span(&b, 1))) throw std::runtime_error("no echo");
    times.push_back(seconds(Clock::now() - t0));
    conn->close(0, "bye");
    co_await ended.receive();  // the server has seen the close
  }
  co_return median(times);
}

asio::awaitable<double> quic_stream(endpoint::Endpoint& client, endpoint::Endpoint& server,
                                    asio::any_io_executor server_executor) {
  auto reader =
      async::spawn(server_executor, [](endpoint::Endpoint& server) -> asio::awaitable<std::size_t> {
        auto incoming = co_await server.accept();
        auto conn = co_await incoming->handshake();
        auto s = co_await conn->accept_bi();
        std::vector<std::uint8_t> buf(1 << 17);
        std::size_t total = 0;
        for (;;) {
          auto n = co_await s->recv.read_some(buf);
          if (!n || *n == 0) break;
          total += *n;
        }
        co_await s->send.write_all(std::span(buf.data(), 1));
        co_return total;
      }(server));
  auto conn = co_await client.connect(server.loopback_address(), server.public_key(),
                                      std::string(REMOTE_ALPN));
  if (!conn) throw std::runtime_error(conn.error());
  auto s = co_await conn->open_bi();
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
    co_await s->send.write_all(chunk);
  (void)s->send.finish();
  std::uint8_t done = 0;
  co_await s->recv.read_exact(std::span(&done, 1));  // the reader has everything
  double elapsed = seconds(Clock::now() - t0);
  auto total = co_await reader.join();
  if (!total || *total != kStreamBytes) throw std::runtime_error("stream lost bytes");
  conn->close(0, "bye");
  co_return static_cast<double>(kStreamBytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // "connect" or "stream" runs that half only (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2) kConnects = std::atoi(argv[2]);
  // One event-loop thread per side, as the UDP floors have one thread per
  // socket: each side's wake-ups stay on its own thread, as they would on
  // two machines.
  asio::io_context server_io, client_io;
  auto server_guard = asio::make_work_guard(server_io);
  auto client_guard = asio::make_work_guard(client_io);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });

  UdpEcho echo_floor;
  double rtt_before = echo_floor.median_trip(kEchoes);
  double blast = udp_blast();

  auto server = endpoint::build_endpoint(server_io.get_executor(), {}, {std::string(REMOTE_ALPN)},
                                         endpoint::SecretKey::generate());
  auto client =
      endpoint::build_endpoint(client_io.get_executor(), {}, {}, endpoint::SecretKey::generate());
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  auto run = [](asio::io_context& io, auto work) {
    return asio::co_spawn(io, std::move(work), asio::use_future).get();
  };
  double connect = 0, stream = 0;
  if (only != "stream") {
    auto [ended_tx, ended_rx] = async::make_unbounded<int>();
    auto echo = asio::co_spawn(server_io, echo_server(*server, ended_tx), asio::use_future);
    connect = run(client_io, quic_connect(*client, *server, ended_rx));
    run(server_io, server->close());
    echo.get();
  } else {
    run(server_io, server->close());  // unused: its sockets would keep the loop running
  }
  if (only != "connect") {
    auto server2 = endpoint::build_endpoint(
        server_io.get_executor(), {}, {std::string(REMOTE_ALPN)}, endpoint::SecretKey::generate());
    stream = run(client_io, quic_stream(*client, *server2, server_io.get_executor()));
    run(server_io, server2->close());
  }
  run(client_io, client->close());
  // The stricter of the two floors, so that a slow spell during either burst
  // cannot flatter the ratio.
  double rtt = std::min(rtt_before, echo_floor.median_trip(kEchoes));

  std::printf("udp echo round trip (floor): %.1f us\n", rtt * 1e6);
  if (only != "stream")
    std::printf("quic connect to first stream byte: %.1f us = %.1fx the round trip (aim <= 30x)\n",
                connect * 1e6, connect / rtt);
  std::printf("udp blast (floor): %.0f MB/s\n", blast / 1e6);
  if (only != "connect")
    std::printf("quic single stream: %.0f MB/s = %.0f%% of the blast (aim >= 25%%)\n", stream / 1e6,
                100.0 * stream / blast);
  server_guard.reset();
  client_guard.reset();
  server_thread.join();
  client_thread.join();
  return 0;
}
