// A phone on a bad network: loss, delay, jitter and reordering, a NAT that
// rebinds in the middle of a download, blackouts shorter and longer than the
// idle time-out, a relay restarted under a connected phone, and a host that
// restarts. Every impairment is seeded, so a run repeats exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <vector>

#include "core/files/atomic_write.hpp"
#include "core/files/digest.hpp"
#include "core/process/child.hpp"
#include "peer/host/host.hpp"
#include "support/impaired_path.hpp"
#include "support/impaired_stream.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/support/test_dirs.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::CoroutineAssertion;
using kestrun_test::ImpairedPath;
using kestrun_test::Impairment;
using kestrun_test::symmetric;

namespace {

// The application's side: answers every request with its own parameters and
// every file request with `file`, and passes the connection records on.
struct Application {
  fs::path file;
  std::string sha256;
  std::uint64_t size = 0;
};

const Application NO_FILE;

using Records = async::Receiver<host::HostEvent>;

asio::awaitable<void> serve(HostEvents events, Application app,
                            async::Sender<host::HostEvent> records) {
  while (auto e = co_await events.receive()) {
    if (auto* r = std::get_if<host::event::Request>(&*e)) {
      r->reply.send(r->params);
    } else if (auto* f = std::get_if<host::event::FileRequest>(&*e)) {
      f->reply.send(
          host::FileServed{app.file, app.sha256, "big.bin", app.size, kestrun::UniqueFd()});
    } else if (std::holds_alternative<host::event::Connect>(*e) ||
               std::holds_alternative<host::event::Close>(*e)) {
      (void)records.try_send(std::move(*e));
    }
  }
}

// The network's own timing: the real idle time-out unless a test shrinks it.
Timing network_timing() {
  Timing t = fast_timing();
  t.request_reply = std::chrono::seconds(60);
  return t;
}

struct NetworkHost {
  std::shared_ptr<host::Host> host;
  Records records;
};

asio::awaitable<NetworkHost> start_serving(const fs::path& dir, Application app, Timing timing,
                                           formats::RelaySetting relays = {}) {
  auto ex = co_await asio::this_coro::executor;
  host::StartOptions options;
  options.timing = timing;
  auto started = co_await host::start(ex, dir, "Desktop", relays, std::nullopt, options);
  if (!started) {
    ADD_FAILURE() << "start: " << started.error();
    throw CoroutineAssertion{};
  }
  auto [to_test, records] = async::make_unbounded<host::HostEvent>();
  async::spawn(co_await asio::this_coro::executor,
               serve(std::move(started->events), std::move(app), to_test));
  co_return NetworkHost{started->host, std::move(records)};
}

// The phone's connection with its control stream open and its "hello"
// answered.
asio::awaitable<void> open_control(Phone& phone,
                                   kestrun::Result<endpoint::Connection, std::string> c) {
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error();
    throw CoroutineAssertion{};
  }
  phone.connection = std::move(*c);
  auto s = co_await phone.connection.open_bi();
  if (!s) {
    ADD_FAILURE() << "open: " << s.error();
    throw CoroutineAssertion{};
  }
  phone.control = std::move(*s);
  // The host learns of the stream with its first frame.
  co_await send_frame(phone, request(0, "hello"));
  auto hello = co_await read_answer(phone);
  EXPECT_TRUE(hello.ok);
}

// The phone dials the host through `path`.
asio::awaitable<void> connect_through(Phone& phone, host::Host& h, const ImpairedPath& path) {
  auto ex = co_await asio::this_coro::executor;
  if (!phone.endpoint) phone.endpoint = kestrun_test::make_endpoint(ex, {}, phone.key, h.timing);
  auto c = co_await phone.endpoint.connect(path.address(), h.endpoint.public_key(),
                                           formats::REMOTE_ALPN);
  co_await open_control(phone, std::move(c));
}

nlohmann::json numbered(std::uint64_t n) {
  return nlohmann::json{{"n", n}};
}

// Sends requests first..last at once and reads their answers: each must come
// exactly once, with its own parameters.
asio::awaitable<void> exchange(Phone& phone, std::uint64_t first, std::uint64_t last) {
  for (auto id = first; id <= last; ++id)
    co_await send_frame(phone, request(id, "echo", numbered(id)));
  std::map<std::uint64_t, int> answered;
  for (auto id = first; id <= last; ++id) {
    auto res = co_await read_answer(phone);
    EXPECT_TRUE(res.ok) << res.id;
    EXPECT_EQ(res.result.value_or(nullptr), numbered(res.id));
    ++answered[res.id];
  }
  EXPECT_EQ(answered.size(), last - first + 1);
  for (auto& [id, count] : answered) {
    EXPECT_GE(id, first);
    EXPECT_LE(id, last);
    EXPECT_EQ(count, 1) << "request " << id;
  }
}

// Reads a whole file stream; calls `midway` once when half of it arrived.
struct Download {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string error;
};
template <class Midway>
asio::awaitable<Download> download(Phone& phone, std::uint64_t size, Midway midway) {
  Download got;
  auto s = co_await phone.connection.open_bi();
  if (!s) co_return Download{0, {}, s.error()};
  formats::StreamRequest asked;
  asked.id = "big";
  asked.offset = 0;
  const std::string text = formats::encode_stream_request(asked);
  (void)co_await formats::write_json_text(s->send, text, formats::MAX_STREAM_HEADER);
  (void)s->send.finish();
  auto header = co_await formats::read_json<formats::StreamReplyHeader>(
      s->recv, formats::MAX_STREAM_HEADER, formats::decode_stream_header);
  if (!header || !*header || !(*header)->ok) co_return Download{0, {}, "no accepting header"};
  kestrun::Sha256 digest;
  std::vector<std::uint8_t> buffer(1 << 16);
  bool called = false;
  for (;;) {
    auto n = co_await async::timeout(10s, s->recv.read_some(buffer));
    if (!n) co_return Download{got.bytes, {}, "the download stalled"};
    if (!*n) co_return Download{got.bytes, {}, (*n).error().text};
    if (**n == 0) break;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), **n));
    got.bytes += **n;
    if (!called && got.bytes >= size / 2) {
      called = true;
      midway();
    }
  }
  got.sha256 = kestrun::sha256_hex(digest.finish());
  co_return got;
}

Application make_file(const fs::path& dir, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  std::ofstream(dir / "big.bin", std::ios::binary) << bytes;
  return Application{dir / "big.bin", kestrun::sha256_hex(bytes), size};
}

asio::awaitable<host::event::Connect> expect_connect(Records& records) {
  co_return co_await expect_event<host::event::Connect>(records);
}

// No connection record within `limit`: the phone kept its connection.
asio::awaitable<void> expect_no_record(Records& records, std::chrono::milliseconds limit) {
  auto got = co_await next_event(records, limit);
  EXPECT_FALSE(got.has_value()) << "a connection record came: kind " << got->index();
}

// The phone kept its one connection (open, no new connection and no close
// reported); then the host stops and the phone's endpoint closes.
asio::awaitable<void> expect_kept_then_close(Phone& phone, NetworkHost& h) {
  EXPECT_TRUE(phone.connection.close_state().is_open());
  co_await expect_no_record(h.records, 10ms);
  co_await host::shutdown(h.host);
  co_await phone.endpoint.close();
}

TEST(RemoteNetwork, RequestsOnALossyJitteryPathAreAnsweredExactlyOnce) {
  OnePhoneHost t;
  t.loop.run([&]() -> asio::awaitable<void> {
    auto h = co_await start_serving(t.tmp.path(), NO_FILE, network_timing());
    auto shape = symmetric(0.05, 100ms, 20ms, 0.01);
    ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 7);
    co_await connect_through(t.phone, *h.host, path);
    co_await expect_connect(h.records);
    co_await exchange(t.phone, 1, 500);
    EXPECT_GT(path.dropped(), 0u);
    co_await expect_kept_then_close(t.phone, h);
  }());
}

// A few megabytes are enough: the rebinding falls in the middle of the
// transfer whatever its length.
TEST(RemoteNetwork, RebindingMidDownloadKeepsTheConnection) {
  OnePhoneHost t;
  const auto app = make_file(t.tmp.path(), 4u << 20);
  t.loop.run([&]() -> asio::awaitable<void> {
    auto h = co_await start_serving(t.tmp.path(), app, network_timing());
    auto shape = symmetric(0.0, 20ms);
    ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 11);
    co_await connect_through(t.phone, *h.host, path);
    co_await expect_connect(h.records);
    co_await exchange(t.phone, 1, 5);
    const auto old_port = path.server_side_port();
    const auto before = h.host->endpoint.pacing_counts();
    auto got = co_await download(t.phone, app.size, [&] { path.rebind(); });
    EXPECT_NE(path.server_side_port(), old_port);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.bytes, app.size);
    EXPECT_EQ(got.sha256, app.sha256);
    // The host paced the file: its send quantum cut passes short, and the
    // pacing timer, not only the phone's acknowledgements, sent the rest.
    const auto after = h.host->endpoint.pacing_counts();
    const auto cut = after.cut - before.cut;
    const auto resumed = after.resumed_by_timer - before.resumed_by_timer;
    EXPECT_GE(cut, 10u) << "passes cut by the send quantum";
    EXPECT_GE(resumed, 8u) << "of " << cut << " cut passes, resumed by the pacing timer";
    co_await exchange(t.phone, 6, 10);
    co_await expect_kept_then_close(t.phone, h);
  }());
}

// Requests one after the other until `stop`, each round trip noted. It ends
// between requests rather than being cancelled inside a read, so no read is
// left waiting on the phone's stream when the download's checks go on.
asio::awaitable<void> keep_asking(Phone& phone, std::vector<double>& trips_ms,
                                  const std::atomic<bool>& stop) {
  for (std::uint64_t id = 1000; !stop.load(); ++id) {
    const auto t0 = std::chrono::steady_clock::now();
    co_await send_frame(phone, request(id, "echo", numbered(id)));
    auto res = co_await read_answer(phone);
    EXPECT_EQ(res.id, id);
    trips_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

// A download through a 20 Mbit/s link behind a 100 ms drop-tail queue, with
// requests on the same connection all along. A sender that paces its packets
// leaves the queue short: few datagrams overflow it, and the requests wait
// behind less than all of it (a full queue alone would add 100 ms to the
// 40 ms path; the controller keeps some of it filled). The bounds leave room
// for a loaded machine and the sanitizer build, whose late timers let a few
// more datagrams through at once: an unpaced sender overflows the queue with
// about a quarter of what it sends.
TEST(RemoteNetwork, DownloadThroughABottleneckLeavesItsQueueShort) {
  OnePhoneHost t;
  const auto app = make_file(t.tmp.path(), 4u << 20);
  t.loop.run([&]() -> asio::awaitable<void> {
    auto h = co_await start_serving(t.tmp.path(), app, network_timing());
    const auto shape = kestrun_test::bottleneck(symmetric(0.0, 40ms), 20'000'000, 100ms);
    ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 11);
    co_await connect_through(t.phone, *h.host, path);
    co_await expect_connect(h.records);
    const auto sent_before = path.arrived(ImpairedPath::ToClient);
    const auto dropped_before = path.queue_dropped(ImpairedPath::ToClient);
    std::vector<double> trips_ms;
    std::atomic<bool> stop{false};
    auto asking =
        async::spawn(co_await asio::this_coro::executor, keep_asking(t.phone, trips_ms, stop));
    const auto downloaded = co_await download(t.phone, app.size, [] {});
    stop = true;
    if (!co_await asking.join()) {
      ADD_FAILURE() << "the requests ended with a failure";
      throw CoroutineAssertion{};
    }
    const auto* got = &downloaded;
    EXPECT_EQ(got->error, "");
    EXPECT_EQ(got->bytes, app.size);
    EXPECT_EQ(got->sha256, app.sha256);
    const auto sent = path.arrived(ImpairedPath::ToClient) - sent_before;
    const auto dropped = path.queue_dropped(ImpairedPath::ToClient) - dropped_before;
    EXPECT_LT(dropped * 100, sent * 8) << dropped << " of " << sent << " dropped at the queue";
    EXPECT_GE(trips_ms.size(), 5u);
    if (trips_ms.empty()) trips_ms.push_back(0);
    std::sort(trips_ms.begin(), trips_ms.end());
    EXPECT_LT(trips_ms[trips_ms.size() / 2], 150.0) << "median request round trip, ms";
    EXPECT_LT(trips_ms.back(), 1000.0) << "slowest request round trip, ms";
    co_await expect_kept_then_close(t.phone, h);
  }());
}

// A request sent into a blackout shorter than the idle time-out is answered
// on the same connection once the network returns.
TEST(RemoteNetwork, ShortBlackoutResumesByItself) {
  OnePhoneHost t;
  t.loop.run([&]() -> asio::awaitable<void> {
    auto h = co_await start_serving(t.tmp.path(), NO_FILE, network_timing());
    auto shape = symmetric(0.0, 100ms);
    ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 13);
    co_await connect_through(t.phone, *h.host, path);
    co_await expect_connect(h.records);
    co_await exchange(t.phone, 1, 3);
    path.blackout(4s);
    co_await exchange(t.phone, 4, 6);
    co_await expect_kept_then_close(t.phone, h);
  }());
}

// A blackout longer than the idle time-out ends the connection on both
// sides as a time-out; the phone's next connection and "hello" work. The idle
// time-out is shrunk to keep the test short.
TEST(RemoteNetwork, LongBlackoutTimesOutAndANewHelloWorks) {
  OnePhoneHost t;
  auto timing = network_timing();
  timing.idle_timeout = 2s;
  timing.keep_alive = 700ms;
  t.loop.run([&]() -> asio::awaitable<void> {
    auto h = co_await start_serving(t.tmp.path(), NO_FILE, timing);
    auto shape = symmetric(0.0, 40ms);
    ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 17);
    co_await connect_through(t.phone, *h.host, path);
    auto first = co_await expect_connect(h.records);
    co_await exchange(t.phone, 1, 1);
    path.blackout(4s);
    auto phone_side = co_await wait_closed(t.phone.connection);
    EXPECT_EQ(phone_side.kind, endpoint::CloseState::Kind::TimedOut);
    auto close = co_await expect_event<host::event::Close>(h.records);
    EXPECT_EQ(close.reason, "timeout");
    EXPECT_EQ(close.session, first.session);
    co_await async::sleep(2500ms);                     // the network is back
    co_await connect_through(t.phone, *h.host, path);  // with its "hello"
    auto second = co_await expect_connect(h.records);
    EXPECT_GT(second.session, first.session);
    co_await host::shutdown(h.host);
    co_await t.phone.endpoint.close();
  }());
}

// The relay road breaks under a connected phone, reached through a TCP path
// with a delay: the relay restarts where it was, or the path cuts its
// connections. The phone's connection comes back by itself.
TEST(RemoteNetwork, RelayRoadBreaksUnderAConnectedPhone) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "relay restarted" : "connections cut");
    const std::string token(64, 'b');
    std::optional<kestrun_test::RelayDaemon> relay;
    relay.emplace(token);
    ASSERT_FALSE(relay->address.empty());
    const std::string address = relay->address;
    const auto relay_port = static_cast<unsigned short>(std::stoi(relay->port()));
    kestrun_test::ImpairedStream road(relay_port, 20ms);
    const std::string url = "http://127.0.0.1:" + std::to_string(road.port()) + "/";
    formats::RelaySetting setting;
    setting.value = formats::RelaySetting::Server{url, token};
    OnePhoneHost t;
    t.loop.run([&]() -> asio::awaitable<void> {
      auto h = co_await start_serving(t.tmp.path(), NO_FILE, network_timing(), setting);
      auto ex = co_await asio::this_coro::executor;
      endpoint::EndpointOptions relay_only;
      relay_only.direct = false;
      t.phone.endpoint =
          kestrun_test::make_endpoint(ex, {}, t.phone.key, h.host->timing, setting, relay_only);
      auto c = co_await t.phone.endpoint.connect_relay(url, h.host->endpoint.public_key(),
                                                       formats::REMOTE_ALPN);
      co_await open_control(t.phone, std::move(c));
      co_await expect_connect(h.records);
      co_await exchange(t.phone, 1, 3);
      const auto links = road.accepted();
      if (restart) {
        relay.reset();
        co_await async::sleep(1500ms);
        relay.emplace(token, std::vector<std::string>{}, address);
        EXPECT_EQ(relay->address, address);
      } else {
        road.cut();
      }
      co_await exchange(t.phone, 4, 6);
      EXPECT_GT(road.accepted(), links);  // both links came back
      co_await expect_kept_then_close(t.phone, h);
    }());
  }
}

// A restarted host keeps its key and its paired phones: the phone's next
// connection is admitted without a new pairing.
TEST(RemoteNetwork, RestartedHostAdmitsThePairedPhone) {
  OnePhoneHost t;
  t.loop.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      auto h = co_await start_serving(t.tmp.path(), NO_FILE, network_timing());
      ImpairedPath path(h.host->endpoint.loopback_address());
      co_await connect_through(t.phone, *h.host, path);
      co_await expect_connect(h.records);
      co_await exchange(t.phone, 1, 2);
      co_await host::shutdown(h.host);
    }
    co_await t.phone.endpoint.close();
  }());
}

// The command-line phone when the computer goes away under it: a download
// with --out leaves no partial file, and both a download and a session exit
// with a failure.
TEST(RemoteNetwork, PhoneToolFailsAndLeavesNoPartialFileWhenItsConnectionEnds) {
  struct Case {
    std::vector<std::string> command;
    bool writes_file;
  };
  const std::vector<Case> cases = {{{"get-file", "big", "--out"}, true}, {{"session"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    OnePhoneHost t;
    const auto app = make_file(t.tmp.path(), 2u << 20);
    const auto key_file = t.tmp.path() / "phone.key";
    ASSERT_TRUE(kestrun::write_private_file(key_file, formats::to_hex(t.phone.key.seed)));
    const auto out = t.tmp.path() / "got.bin";
    t.loop.run([&]() -> asio::awaitable<void> {
      auto h = co_await start_serving(t.tmp.path(), app, network_timing());
      // Slow enough that the computer leaves in the middle of the file.
      auto shape = symmetric(0.0, 20ms, {}, 0, 4'000'000);
      ImpairedPath path(h.host->endpoint.loopback_address(), shape, shape, 19);
      kestrun::ChildCommand cmd;
      cmd.program = kestrun_test::test_binary_dir() + "/programs/kestrun-phone/kestrun-phone";
      const auto at = path.address();
      cmd.args = {"--key",  key_file.string(),
                  "--host", formats::key_hex(h.host->endpoint.public_key()),
                  "--addr", "127.0.0.1:" + std::to_string(at.port())};
      cmd.args.insert(cmd.args.end(), c.command.begin(), c.command.end());
      if (c.writes_file) cmd.args.push_back(out.string());
      cmd.stdin_mode = kestrun::ChildStdio::Pipe;  // a session's input stays open
      cmd.stdout_mode = kestrun::ChildStdio::Null;
      cmd.stderr_mode = kestrun::ChildStdio::Null;
      auto child = kestrun::spawn_child(cmd);
      EXPECT_TRUE(child) << (child ? "" : child.error());
      if (!child) co_return;
      const std::string hello = "{\"method\": \"hello\"}\n";  // a session's first request
      EXPECT_EQ(::write(child->stdin_pipe.get(), hello.data(), hello.size()),
                static_cast<ssize_t>(hello.size()));
      co_await expect_connect(h.records);
      for (int i = 0; i < 200 && c.writes_file; ++i) {
        std::error_code ec;
        if (fs::file_size(out, ec) > 0 && !ec) break;
        co_await async::sleep(20ms);
      }
      co_await host::shutdown(h.host);
      auto status = child->wait();
      EXPECT_TRUE(status && status->code == 1) << (status && status->code ? *status->code : -1);
      EXPECT_FALSE(fs::exists(out));
    }());
  }
}

}  // namespace
