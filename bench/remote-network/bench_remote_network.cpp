// A phone on a bad network, through the seeded impaired path on loopback,
// against plain UDP through the same path in the same run:
//   round trip: sequential requests at 5% loss each way, 100 ms round trip,
//               20 ms jitter (one-sided 0..20 ms, then symmetric +-20 ms),
//               1% reordering; p50 and p99 against the path's own round trip
//               (a UDP echo through the same path) plus the host's answer
//               time (requests on a clean loopback); aims: p50 <= 1.2x,
//               p99 <= 3x.
//   bottleneck: a 20 MiB download through a 20 Mbit/s cap behind a 100 ms
//               drop-tail queue at 100 ms round trip, at 0%, 1% and 5% loss
//               each way (loss before the queue), with requests on the same
//               connection all along. Per controller: the share of the
//               host's datagrams the queue dropped (aim <= 2% at 0% loss);
//               the download rate against a rate-capped UDP blast through
//               the same path (aims >= 90%, 85%, 75%); the requests' round
//               trip against the same path's echo (aims at 0% loss: p50 <=
//               1.3x, p99 <= 2x). Every controller the library offers is
//               measured; the endpoint's default is marked.
//   rebinding:  the path changes its port toward the host while the phone
//               asks; time from the rebinding to the next answer, against
//               the round trip; aim: <= 1 round trip + the path check's own.
//   blackout:   a request sent into a 5 s blackout, alone and during a
//               download through the 20 Mbit/s cap; time from the network's
//               return to its answer (aim: <= 0.5 s) and to the download's
//               next bytes (aim: <= 0.7 s).
// `bench_remote_network quick` measures the default controller only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/measure.hpp"
#include "bench/support/udp_echo.hpp"
#include "core/files/digest.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/host/host.hpp"
#include "tests/support/impaired_path.hpp"

namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace devices = kestrun::devices;
namespace endpoint = kestrun::endpoint;
namespace host = kestrun::host;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_bench::Fail;
using kestrun_bench::need;
using kestrun_bench::udp_socket;
using kestrun_test::bottleneck;
using kestrun_test::ImpairedPath;
using kestrun_test::Impairment;
using kestrun_test::symmetric;
using namespace std::chrono_literals;

namespace {

constexpr int kRequests = 400;
constexpr std::size_t kFileBytes = 20u << 20;
constexpr std::uint64_t kCapBits = 20'000'000;
constexpr std::uint64_t kSeed = 68;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

sockaddr_in to_sockaddr(const ImpairedPath::Address& a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.sin_port = htons(a.port());
  return out;
}

// The path's own round trip: 64-byte datagrams echoed through it, one at a
// time; a lost one is given up after a second and not counted.
std::vector<double> udp_echo_trips(Impairment shape, int count) {
  sockaddr_in server_addr{}, client_addr{};
  int server = udp_socket(server_addr), client = udp_socket(client_addr);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    timeval tv{0, 100'000};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  });
  std::vector<double> trips;
  {
    ImpairedPath path(
        ImpairedPath::Address(asio::ip::address_v4::loopback(), ntohs(server_addr.sin_port)), shape,
        shape, kSeed);
    auto to = to_sockaddr(path.address());
    timeval tv{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < count; ++i) {
      char buf[64] = {};
      std::memcpy(buf, &i, sizeof i);
      auto t0 = Clock::now();
      sendto(client, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      for (;;) {
        char got[64];
        auto n = recv(client, got, sizeof got, 0);
        if (n <= 0) break;  // lost
        int seq = 0;
        std::memcpy(&seq, got, sizeof seq);
        if (seq != i) continue;  // a late one
        trips.push_back(seconds(Clock::now() - t0));
        break;
      }
    }
  }
  stop = true;
  echo.join();
  close(server);
  close(client);
  return trips;
}

// Bytes per second a UDP blast delivers through the rate-capped path.
double udp_capped_blast(Impairment shape) {
  sockaddr_in server_addr{}, client_addr{};
  int server = udp_socket(server_addr), client = udp_socket(client_addr);
  timeval tv{0, 500'000};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t received = 0;
  Clock::time_point first{}, last{};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;  // quiet for half a second: over
      last = Clock::now();
      if (received == 0) first = last;
      received += static_cast<std::size_t>(n);
    }
  });
  {
    ImpairedPath path(
        ImpairedPath::Address(asio::ip::address_v4::loopback(), ntohs(server_addr.sin_port)), shape,
        shape, kSeed);
    auto to = to_sockaddr(path.address());
    std::vector<char> payload(1200, 'x');
    // Twice the cap for four seconds: the path's buffer stays full.
    const auto per_ms = static_cast<int>(2 * kCapBits / 8 / 1000 / payload.size()) + 1;
    auto t0 = Clock::now();
    for (int ms = 0; ms < 4000; ++ms) {
      for (int i = 0; i < per_ms; ++i)
        sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms + 1));
    }
    reader.join();
  }
  close(server);
  close(client);
  return static_cast<double>(received) / seconds(last - first);
}

struct Setup {
  fs::path dir;
  fs::path file;
  std::string sha256;
  endpoint::SecretKey phone_key = endpoint::SecretKey::generate();
};

asio::awaitable<void> application(async::Receiver<host::HostEvent> events, const Setup& setup) {
  while (auto e = co_await events.receive()) {
    if (auto* r = std::get_if<host::event::Request>(&*e)) {
      r->reply.send(r->params);
    } else if (auto* f = std::get_if<host::event::FileRequest>(&*e)) {
      f->reply.send(
          host::FileServed{setup.file, setup.sha256, "big.bin", kFileBytes, kestrun::UniqueFd()});
    }
  }
}

// One host and one phone connected to it through `path`.
struct Session {
  host::Started host;
  endpoint::Endpoint phone;
  endpoint::Connection connection;
  std::optional<endpoint::BiStream> control;
  std::uint64_t next_id = 1;
};

asio::awaitable<formats::Res> ask(Session& s) {
  const std::uint64_t id = s.next_id++;
  formats::Frame req = formats::Req{id, "echo", nlohmann::json::object()};
  need(co_await formats::write_frame(s.control->send, req), "request write");
  for (;;) {
    auto answer = co_await formats::read_frame(s.control->recv);
    need(answer && *answer, "answer read");
    const auto* res = std::get_if<formats::Res>(&**answer);
    if (res && res->id == id) co_return *res;
  }
}

asio::awaitable<void> connect(Session& s, ImpairedPath::Address at) {
  auto c = co_await s.phone.connect(at, s.host.host->endpoint.public_key(), formats::REMOTE_ALPN);
  need(c, "connect");
  s.connection = *c;
  auto control = co_await s.connection.open_bi();
  need(control, "control stream");
  s.control = std::move(*control);
  co_await ask(s);  // the host learns of the control stream with its first frame
}

// Request round trips, one after the other.
asio::awaitable<std::vector<double>> request_trips(Session& s, int count) {
  std::vector<double> trips;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto res = co_await ask(s);
    need(res.ok ? &res : nullptr, "an answer");
    trips.push_back(seconds(Clock::now() - t0));
  }
  co_return trips;
}

// A file stream asking for the whole file, once its accepting header came.
asio::awaitable<endpoint::BiStream> open_file_stream(Session& s) {
  auto stream = co_await s.connection.open_bi();
  need(stream, "file stream");
  formats::StreamRequest asked;
  asked.id = "big";
  asked.offset = 0;
  const std::string text = formats::encode_stream_request(asked);
  need(co_await formats::write_json_text(stream->send, text, formats::MAX_STREAM_HEADER),
       "file request");
  (void)stream->send.finish();
  auto header = co_await formats::read_json<formats::StreamReplyHeader>(
      stream->recv, formats::MAX_STREAM_HEADER, formats::decode_stream_header);
  if (!header || !*header || !(*header)->ok) {
    std::fprintf(stderr, "file header: %s\n",
                 !header    ? header.error().text.c_str()
                 : !*header ? "none"
                            : (*header)->message.c_str());
    throw Fail{};
  }
  co_return std::move(*stream);
}

// Bytes per second of the file's bytes after its header. A whole file is
// checked against its digest; a download still running after `budget` is
// measured on what arrived (the loss-based controllers at high loss would
// take minutes).
asio::awaitable<double> download(Session& s, const Setup& setup, Clock::duration budget) {
  auto stream = co_await open_file_stream(s);
  // Timed from the header on: the bytes' own transfer.
  auto t0 = Clock::now();
  kestrun::Sha256 digest;
  std::vector<std::uint8_t> buffer(1 << 17);
  std::size_t bytes = 0;
  for (;;) {
    auto n = co_await stream.recv.read_some(buffer);
    need(n, "file bytes");
    if (*n == 0) break;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    bytes += *n;
    if (Clock::now() - t0 > budget)
      co_return static_cast<double>(bytes) / seconds(Clock::now() - t0);
  }
  const double took = seconds(Clock::now() - t0);
  need(bytes == kFileBytes && kestrun::sha256_hex(digest.finish()) == setup.sha256 ? &bytes
                                                                                   : nullptr,
       "the file's digest");
  co_return static_cast<double>(bytes) / took;
}

// A download with requests asked one after the other on the same
// connection until it ends.
struct Loaded {
  double rate = 0;               // the download's bytes per second
  double queue_dropped = 0;      // share of the host's datagrams the queue dropped
  std::vector<double> requests;  // round trips of the requests meanwhile
};

asio::awaitable<void> requests_while(Session& s, const std::atomic<bool>& going,
                                     std::vector<double>& trips) {
  while (going) {
    auto t0 = Clock::now();
    auto res = co_await ask(s);
    need(res.ok ? &res : nullptr, "an answer");
    trips.push_back(seconds(Clock::now() - t0));
  }
}

// Seconds from the rebinding to the answer of a request sent right after it.
asio::awaitable<double> rebinding(Session& s, ImpairedPath& path) {
  for (int i = 0; i < 5; ++i) co_await ask(s);
  auto t0 = Clock::now();
  path.rebind();
  co_await ask(s);
  co_return seconds(Clock::now() - t0);
}

// Seconds from the end of a blackout to the answer of a request sent into it.
asio::awaitable<double> blackout(Session& s, ImpairedPath& path, std::chrono::milliseconds length) {
  for (int i = 0; i < 5; ++i) co_await ask(s);
  path.blackout(length);
  auto back = Clock::now() + length;
  co_await ask(s);
  co_return seconds(Clock::now() - back);
}

// A blackout that falls in the middle of a download, with a request sent
// into it a second after it began: seconds from the network's return to the
// first file bytes after it and to the request's answer.
struct Resumed {
  double bytes = 0;
  double answer = 0;
};
asio::awaitable<Resumed> download_blackout(Session& s, ImpairedPath& path,
                                           std::chrono::milliseconds length) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await open_file_stream(s);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t bytes = 0;
  std::optional<Clock::time_point> back;
  std::optional<Clock::time_point> answered;
  Resumed out;
  for (;;) {
    auto n = co_await stream.recv.read_some(buffer);
    need(n && *n > 0 ? &n : nullptr, "file bytes");
    bytes += *n;
    if (back && Clock::now() >= *back) {
      out.bytes = seconds(Clock::now() - *back);
      break;
    }
    if (!back && bytes >= (1u << 20)) {
      path.blackout(length);
      back = Clock::now() + length;
      asio::co_spawn(
          ex,
          [&s, &answered]() -> asio::awaitable<void> {
            co_await async::sleep(1s);
            co_await ask(s);
            answered = Clock::now();
          },
          asio::detached);
    }
  }
  while (!answered) co_await async::sleep(10ms);
  out.answer = seconds(*answered - *back);
  co_return out;
}

class Bench {
 public:
  Bench(asio::io_context& host_io, asio::io_context& phone_io, Setup& setup)
      : host_io_(host_io), phone_io_(phone_io), setup_(setup) {}

  template <class T>
  T on_phone(asio::awaitable<T> work) {
    return asio::co_spawn(phone_io_, std::move(work), asio::use_future).get();
  }

  // The download and the request stream at once on one connection.
  Loaded loaded(Session& s, ImpairedPath& path, Clock::duration budget) {
    Loaded out;
    std::atomic<bool> going{true};
    const auto sent = path.arrived(ImpairedPath::ToClient);
    const auto dropped = path.queue_dropped(ImpairedPath::ToClient);
    auto asking =
        asio::co_spawn(phone_io_, requests_while(s, going, out.requests), asio::use_future);
    out.rate = on_phone(download(s, setup_, budget));
    going = false;
    asking.get();
    out.queue_dropped = static_cast<double>(path.queue_dropped(ImpairedPath::ToClient) - dropped) /
                        static_cast<double>(path.arrived(ImpairedPath::ToClient) - sent);
    return out;
  }

  // A host with the given controller, the phone dialling it through a path
  // shaped `shape` each way; `body(session, path)` measures.
  template <class Body>
  auto with_session(endpoint::Congestion congestion, Impairment shape, Body body) {
    host::StartOptions options;
    options.endpoint.congestion = congestion;
    auto started = asio::co_spawn(host_io_,
                                  host::start(host_io_.get_executor(), setup_.dir, "bench",
                                              formats::RelaySetting{}, std::nullopt, options),
                                  asio::use_future)
                       .get();
    need(started, "host start");
    auto app =
        async::spawn(host_io_.get_executor(), application(std::move(started->events), setup_));
    Session s{std::move(*started), {}, {}, {}, 1};
    endpoint::EndpointOptions phone_options;
    phone_options.congestion = congestion;
    auto phone = endpoint::build_endpoint(phone_io_.get_executor(), {}, {}, setup_.phone_key, {},
                                          phone_options);
    need(phone, "phone endpoint");
    s.phone = *phone;
    ImpairedPath path(s.host.host->endpoint.loopback_address(), shape, shape, kSeed);
    on_phone(connect(s, path.address()));
    auto result = body(s, path);
    s.connection.close(0, "");
    on_phone(s.phone.close());
    asio::co_spawn(host_io_, host::shutdown(s.host.host), asio::use_future).get();
    s.host.host.reset();
    app.abort();
    return result;
  }

 private:
  asio::io_context& host_io_;
  asio::io_context& phone_io_;
  Setup& setup_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "quick";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Setup setup;
  setup.dir = fs::temp_directory_path() / ("kestrun-bench-network-" + std::to_string(getpid()));
  fs::create_directories(setup.dir);
  setup.file = setup.dir / "big.bin";
  {
    std::string bytes(kFileBytes, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    std::ofstream(setup.file, std::ios::binary) << bytes;
    setup.sha256 = kestrun::sha256_hex(bytes);
  }
  asio::io_context host_io, phone_io;
  auto host_guard = asio::make_work_guard(host_io);
  auto phone_guard = asio::make_work_guard(phone_io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { host_io.run(); });
  threads.emplace_back([&] { phone_io.run(); });
  int status = 0;
  try {
    need(devices::save_devices(
             setup.dir, {devices::Device{formats::key_hex(setup.phone_key.public_key()), "bench", 0,
                                         std::nullopt}}),
         "devices.json");
    Bench bench(host_io, phone_io, setup);
    const endpoint::EndpointOptions defaults;
    const auto chosen = defaults.congestion;

    // Round trips.
    const auto lossy = symmetric(0.05, 100ms, 20ms, 0.01);
    const auto echo = udp_echo_trips(lossy, kRequests);
    const double path_rtt = percentile(echo, 0.5);
    const double host_time = percentile(
        bench.with_session(
            chosen, Impairment{},
            [&](Session& s, ImpairedPath&) { return bench.on_phone(request_trips(s, kRequests)); }),
        0.5);
    const auto trips = bench.with_session(chosen, lossy, [&](Session& s, ImpairedPath&) {
      return bench.on_phone(request_trips(s, kRequests));
    });
    const double p50 = percentile(trips, 0.5), p99 = percentile(trips, 0.99);
    std::printf("path round trip, UDP echo through the path (floor): %.1f ms (%zu of %d echoed)\n",
                path_rtt * 1e3, echo.size(), kRequests);
    std::printf("host's own answer time on loopback: %.2f ms\n", host_time * 1e3);
    std::printf(
        "request p50 at 5%% loss, 20 ms jitter, 1%% reordering: %.1f ms = %.2fx (aim <= 1.2x)\n",
        p50 * 1e3, p50 / (path_rtt + host_time));
    std::printf(
        "request p99 at 5%% loss, 20 ms jitter, 1%% reordering: %.1f ms = %.2fx (aim <= 3x)\n",
        p99 * 1e3, p99 / (path_rtt + host_time));
    {
      auto both_ways = lossy;
      both_ways.jitter_both_ways = true;
      const double echo_both = percentile(udp_echo_trips(both_ways, kRequests), 0.5);
      const auto jittered = bench.with_session(chosen, both_ways, [&](Session& s, ImpairedPath&) {
        return bench.on_phone(request_trips(s, kRequests));
      });
      const double j50 = percentile(jittered, 0.5), j99 = percentile(jittered, 0.99);
      std::printf("path round trip with +-20 ms jitter (floor): %.1f ms\n", echo_both * 1e3);
      std::printf(
          "request p50 at 5%% loss, +-20 ms jitter, 1%% reordering: %.1f ms = %.2fx (aim <= "
          "1.2x)\n",
          j50 * 1e3, j50 / (echo_both + host_time));
      std::printf(
          "request p99 at 5%% loss, +-20 ms jitter, 1%% reordering: %.1f ms = %.2fx (aim <= "
          "3x)\n",
          j99 * 1e3, j99 / (echo_both + host_time));
    }

    // Downloads through the bottleneck, with requests alongside.
    const auto narrow = [](double loss) {
      return bottleneck(symmetric(loss, 100ms), kCapBits, 100ms);
    };
    const double blast = udp_capped_blast(narrow(0.0));
    std::printf(
        "UDP blast through the 20 Mbit/s cap, 100 ms queue, 100 ms round trip (floor): %.2f MB/s "
        "= %.0f%% of the nominal cap\n",
        blast / 1e6, 100 * blast * 8 / static_cast<double>(kCapBits));
    const double aims[] = {0.90, 0.85, 0.75};
    const double losses[] = {0.0, 0.01, 0.05};
    double echoes[3];
    for (int i = 0; i < 3; ++i) {
      echoes[i] = percentile(udp_echo_trips(narrow(losses[i]), 100), 0.5);
      std::printf("path round trip at %g%% loss through the bottleneck (floor): %.1f ms\n",
                  losses[i] * 100, echoes[i] * 1e3);
    }
    std::vector<endpoint::Congestion> controllers = {chosen};
    if (!quick)
      for (auto c : {endpoint::Congestion::Reno, endpoint::Congestion::Cubic,
                     endpoint::Congestion::Bbr, endpoint::Congestion::Bbr2})
        if (c != chosen) controllers.push_back(c);
    for (auto c : controllers) {
      const std::string name =
          std::string(endpoint::congestion_name(c)) + (c == chosen ? " (default)" : "");
      for (int i = 0; i < 3; ++i) {
        const Clock::duration budget = c == chosen ? Clock::duration(5min) : Clock::duration(40s);
        const auto got = bench.with_session(c, narrow(losses[i]), [&](Session& s, ImpairedPath& p) {
          return bench.loaded(s, p, budget);
        });
        const double floor = echoes[i] + host_time;
        const double r50 = percentile(got.requests, 0.5), r99 = percentile(got.requests, 0.99);
        std::printf("%s at %g%% loss: queue dropped %.1f%% of the host's datagrams%s\n",
                    name.c_str(), losses[i] * 100, 100 * got.queue_dropped,
                    i == 0 ? " (aim <= 2%)" : "");
        std::printf(
            "%s at %g%% loss: download %zu MiB %.2f MB/s = %.0f%% of the cap (aim >= %.0f%%)\n",
            name.c_str(), losses[i] * 100, kFileBytes >> 20, got.rate / 1e6, 100 * got.rate / blast,
            aims[i] * 100);
        std::printf(
            "%s at %g%% loss: %zu requests during the download p50 %.0f ms = %.2fx%s, p99 %.0f ms "
            "= %.2fx%s\n",
            name.c_str(), losses[i] * 100, got.requests.size(), r50 * 1e3, r50 / floor,
            i == 0 ? " (aim <= 1.3x)" : "", r99 * 1e3, r99 / floor, i == 0 ? " (aim <= 2x)" : "");
      }
    }

    // Rebinding and blackout on a 100 ms path.
    const auto clean = symmetric(0.0, 100ms);
    const double clean_rtt = percentile(udp_echo_trips(clean, 50), 0.5);
    const double rebind = bench.with_session(chosen, clean, [&](Session& s, ImpairedPath& p) {
      return bench.on_phone(rebinding(s, p));
    });
    std::printf(
        "answer after a NAT rebinding: %.0f ms = %.2fx the round trip (aim <= 2x: one "
        "round trip and the path check)\n",
        rebind * 1e3, rebind / clean_rtt);
    const double resumed = bench.with_session(chosen, clean, [&](Session& s, ImpairedPath& p) {
      return bench.on_phone(blackout(s, p, 5s));
    });
    std::printf("answer after a 5 s blackout, from the network's return: %.0f ms (aim <= 500 ms)\n",
                resumed * 1e3);
    const auto flowing = bench.with_session(chosen, narrow(0.0), [&](Session& s, ImpairedPath& p) {
      return bench.on_phone(download_blackout(s, p, 5s));
    });
    std::printf(
        "download bytes after a 5 s blackout, from the network's return: %.0f ms (aim <= 700 "
        "ms)\n",
        flowing.bytes * 1e3);
    std::printf(
        "answer during a download after a 5 s blackout, from the network's return: %.0f ms "
        "(aim <= 500 ms)\n",
        flowing.answer * 1e3);
  } catch (const Fail&) {
    status = 1;
  }
  host_guard.reset();
  phone_guard.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(setup.dir);
  return status;
}
