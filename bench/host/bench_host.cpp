// The remote host on loopback, against the bare endpoint in the same run:
//   download: a 256 MiB shared file through a file stream of the host (the
//             application's answer given at once), against the same file
//             read in 128 KiB pieces and written to a plain endpoint stream;
//             aim: at least 80% of the plain stream's MB/s.
//   requests: sequential "req" round trips answered at once by an
//             application loop, against a plain frame echo on one stream;
//             aim: at least 50% of the echo's round trips per second.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/measure.hpp"
#include "bench/support/remote_requests.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/host/host.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace devices = kestrun::devices;
namespace endpoint = kestrun::endpoint;
namespace host = kestrun::host;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 268,435,456 bytes, a whole number of the 1 MiB chunks main() writes, so the file has exactly
// this size. Both downloads check their byte count against it.
constexpr std::size_t kFileBytes = 256u << 20;
constexpr int kRoundTrips = 3000;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

using kestrun_bench::Fail;
using kestrun_bench::need;

// Reads a stream to its end; the number of bytes.
asio::awaitable<std::uint64_t> drain(endpoint::RecvStream& recv) {
  // 131,072 bytes, the same piece size the plain server reads from the file.
  std::vector<std::uint8_t> buf(1 << 17);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await recv.read_some(buf);
    // An error and the end of the stream both end the count, so a caller learns of a broken
    // transfer only by comparing the total with kFileBytes.
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// The plain stream: the server sends the file's bytes on a stream it opens.
asio::awaitable<double> raw_download(endpoint::Endpoint& phone, endpoint::Endpoint& computer,
                                     const fs::path& file) {
  auto ex = co_await asio::this_coro::executor;
  // The coroutine reaches its captures through this lambda object, so `serve` must outlive it; the
  // join at the end of the function sees to that.
  auto serve = [&computer, file]() -> asio::awaitable<void> {
    auto in = co_await computer.accept();
    if (!in) co_return;
    auto c = co_await in->handshake();
    if (!c) co_return;
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    // A newly opened stream is unknown to the peer until data is sent on it, so the client writes
    // one byte. It also serves as the start signal: the file is opened only after it.
    std::uint8_t one = 0;
    (void)co_await s->recv.read_exact(std::span(&one, 1));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(131072);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (!co_await s->send.write_all(std::span(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    (void)s->send.finish();
    // Keeps the connection until the client has read everything and closes it; returning right
    // after finish() could drop it with bytes still on their way.
    co_await c->closed();
  };
  auto server = async::spawn(ex, serve());
  auto c = co_await phone.connect(computer.loopback_address(), computer.public_key(), REMOTE_ALPN);
  need(c, "raw connect");
  auto s = co_await c->open_bi();
  need(s, "raw stream");
  // Started after connecting and opening the stream, so the handshake is not counted.
  auto start = Clock::now();
  const std::uint8_t go = 1;
  (void)co_await s->send.write_all(std::span(&go, 1));
  auto got = co_await drain(s->recv);
  double t = seconds(Clock::now() - start);
  // Must come before the join: the server task is waiting for this close in closed().
  c->close(0, "");
  co_await server.join();
  if (got != kFileBytes) std::fprintf(stderr, "raw stream: %llu bytes\n", (unsigned long long)got);
  co_return got / t;
}

// The plain echo: one frame back for each frame.
asio::awaitable<double> raw_echo(endpoint::Endpoint& phone, endpoint::Endpoint& computer) {
  auto ex = co_await asio::this_coro::executor;
  auto serve = [&computer]() -> asio::awaitable<void> {
    auto in = co_await computer.accept();
    if (!in) co_return;
    auto c = co_await in->handshake();
    if (!c) co_return;
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    for (;;) {
      auto f = co_await formats::read_frame(s->recv);
      // Stops on a read error as well as on a stream that ended without another frame.
      if (!f || !*f) break;
      // Throws if the frame is of another kind, so the client may send nothing but requests on
      // this stream.
      const auto& req = std::get<formats::Req>(**f);
      // The answer carries the request's id and an empty object, the same payload application()
      // gives, so the two rates differ by the host's work and not by the size of the answer.
      formats::Frame res = formats::Res{req.id, true, nlohmann::json::object(), std::nullopt};
      if (!co_await formats::write_frame(s->send, res)) break;
    }
    co_await c->closed();
  };
  auto server = async::spawn(ex, serve());
  auto c = co_await phone.connect(computer.loopback_address(), computer.public_key(), REMOTE_ALPN);
  need(c, "raw connect");
  auto s = co_await c->open_bi();
  need(s, "raw stream");
  const double rate = co_await kestrun_bench::ping_requests_per_second(*s, kRoundTrips);
  c->close(0, "");
  co_await server.join();
  co_return rate;
}

// The application's side: every request and file request answered at once.
asio::awaitable<void> application(async::Receiver<host::HostEvent> events, fs::path file) {
  // Ends when the channel has no more events. Kinds other than the two below are dropped without
  // an answer.
  while (auto e = co_await events.receive()) {
    if (auto* r = std::get_if<host::event::Request>(&*e)) {
      r->reply.send(nlohmann::json::object());
    } else if (auto* f = std::get_if<host::event::FileRequest>(&*e)) {
      // The id asked for is not looked at: each file request gets the one bench file. The size
      // given here has to agree with the file main() wrote.
      host::FileAnswer answer =
          host::FileServed{file, "unchecked", "bench.bin", kFileBytes, kestrun::UniqueFd()};
      f->reply.send(std::move(answer));
    }
  }
}

// Both figures are per second: bytes for the download, answered requests for the round trips.
struct HostRun {
  double download = 0;
  double round_trips = 0;
};

asio::awaitable<HostRun> through_host(endpoint::Endpoint& phone, std::shared_ptr<host::Host> h) {
  HostRun out;
  auto c =
      co_await phone.connect(h->endpoint.loopback_address(), h->endpoint.public_key(), REMOTE_ALPN);
  need(c, "host connect");
  auto control = co_await c->open_bi();
  need(control, "control stream");
  // Finished before the file is asked for, so the two measurements do not compete for the
  // connection.
  out.round_trips = co_await kestrun_bench::ping_requests_per_second(*control, kRoundTrips);

  auto s = co_await c->open_bi();
  need(s, "file stream");
  formats::StreamRequest asked;
  asked.id = "bench";
  const std::string text = formats::encode_stream_request(asked);
  // The time covers the request, the application's answer, the reply header and the file's bytes,
  // while connecting and encoding the request stay outside.
  auto start = Clock::now();
  need(co_await formats::write_json_text(s->send, text, MAX_STREAM_HEADER), "file request");
  (void)s->send.finish();
  auto header = co_await formats::read_json<formats::StreamReplyHeader>(
      s->recv, MAX_STREAM_HEADER, formats::decode_stream_header);
  // Three things can be missing: the read may fail, the stream may end without a header, or the
  // host may refuse the request.
  need(header && *header && (*header)->ok, "file header");
  // The file's bytes follow the header on the same stream, so this count starts just after it.
  auto got = co_await drain(s->recv);
  out.download = got / seconds(Clock::now() - start);
  if (got != kFileBytes) std::fprintf(stderr, "host stream: %llu bytes\n", (unsigned long long)got);
  c->close(0, "");
  co_return out;
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("kestrun-bench-host-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "bench.bin";
  {
    std::vector<char> chunk(1 << 20);
    // Repeats every 256 bytes and takes each byte value once in that span, since 131 is odd: 7,
    // 138, then 269 - 256 = 13.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    // Closed at the end of this block, so the whole file is written out before a server opens it.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kFileBytes / chunk.size(); ++i)
      out.write(chunk.data(), chunk.size());
  }
  asio::io_context io;
  // Without it the threads' run() calls could return while no work is queued, between two
  // measurements.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  // Blocks the main thread until the work is done. get() rethrows what the coroutine threw, which
  // is how a failure inside one reaches the catch below.
  auto run = [&](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future).get(); };
  int status = 0;
  try {
    // Kept in a variable because its public half also goes into the device list the host is
    // started with.
    auto phone_key = endpoint::SecretKey::generate();
    auto phone = endpoint::build_endpoint(io.get_executor(), {}, {}, phone_key);
    need(phone, "phone endpoint");

    auto computer = endpoint::build_endpoint(io.get_executor(), {}, {std::string(REMOTE_ALPN)},
                                             endpoint::SecretKey::generate());
    need(computer, "plain endpoint");
    // The floors run one after the other, and their endpoint is closed before the host starts, so
    // the measurements do not overlap.
    double raw_rate = run(raw_download(*phone, *computer, file));
    double echo_rate = run(raw_echo(*phone, *computer));
    run(computer->close());

    // Has to be on disk before host::start gets the same folder, so that the host can know the
    // phone's key when it connects.
    need(devices::save_devices(
             dir, {devices::Device{key_hex(phone_key.public_key()), "bench", 0, std::nullopt}}),
         "devices.json");
    auto started =
        run(host::start(io.get_executor(), dir, "bench", formats::RelaySetting{}, std::nullopt));
    need(started, "host start");
    // Has to be running before through_host, whose requests and file request are answered only by
    // this loop. It takes the event receiver over, so nothing else can read it.
    auto app = async::spawn(io.get_executor(), application(std::move(started->events), file));
    HostRun h = run(through_host(*phone, started->host));
    run(host::shutdown(started->host));
    started->host.reset();
    run(phone->close());
    app.abort();

    // 268,435,456 bytes in half a second print as 537 MB/s, since MB here means 1e6 bytes.
    std::printf("plain endpoint stream (floor): %.0f MB/s\n", raw_rate / 1e6);
    std::printf(
        "shared-file download through the host: %.0f MB/s = %.0f%% of the plain stream "
        "(aim >= 80%%)\n",
        h.download / 1e6, 100.0 * h.download / raw_rate);
    std::printf("plain frame echo (floor): %.0f round trips/s\n", echo_rate);
    std::printf(
        "requests through the host: %.0f round trips/s = %.0f%% of the echo (aim >= 50%%)\n",
        h.round_trips, 100.0 * h.round_trips / echo_rate);
  } catch (const Fail&) {
    status = 1;
  }
  // Lets run() return once the remaining work is done; joining first would wait forever. The
  // folder is removed only after the threads have stopped.
  guard.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return status;
}
