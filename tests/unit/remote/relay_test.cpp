// The relay: the request gate, the application's relay server with its two
// listeners, endpoints that reach each other only through a relay, the relay
// test against the standalone relay program. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "remote/allow.hpp"
#include "remote/async.hpp"
#include "remote/constants.hpp"
#include "remote/log.hpp"
#include "remote/net.hpp"
#include "remote/proto.hpp"
#include "remote/relay_client.hpp"
#include "remote/relay_server.hpp"
#include "remote/relay_service.hpp"
#include "remote/relay_wire.hpp"
#include "remote/settings.hpp"
#include "src/core/files/file_read.hpp"
#include "src/core/process/child.hpp"
#include "unit/remote/loop.hpp"
#include "unit/support/test_dirs.hpp"

using namespace kestrun_remote;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrun_test::Loop;
using relay_server::ClientRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;
using tcp = asio::ip::tcp;

namespace {

// Records the library's log lines for the test's duration.
struct RelayLogCapture {
  // The sink holds this object's address, so a capture must stay where it was built; a copy or a
  // move would leave the sink writing to the old place.
  RelayLogCapture() {
    log::set_sink([this](log::Level, std::string_view target, std::string_view text) {
      // Lines can come from the loop's thread while the test searches them. Target and text are
      // joined by one space, the form the needles below are written in.
      std::lock_guard lock(mu);
      lines.push_back(std::string(target) + " " + std::string(text));
    });
  }
  // Runs before the members are destroyed, so the sink is gone before the list it writes to.
  ~RelayLogCapture() { log::set_sink({}); }
  bool has(const std::string& needle) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](auto& l) { return l.find(needle) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct RelayTempDir {
  RelayTempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrun-relay-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~RelayTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

ClientRequest client_request(const Key& key, Headers headers = {}, std::string query = {}) {
  ClientRequest r;
  r.key = key;
  r.headers = std::move(headers);
  r.query = std::move(query);
  return r;
}

Key some_key(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

const std::string TOKEN(64, 'a');

TEST(RelayGate, ClientTokenTable) {
  struct Case {
    const char* name;
    Headers headers;
    std::string query;
    // No value means that no token was offered. An empty one is still a token: "Bearer " with its
    // space gives "", and so does a query part without a value.
    std::optional<std::string> token;
  };
  // A usable header wins over the query. "Bearer" without the space is no token, so q is taken
  // from the query. The byte 0x7F stops the header search at once: the later "Bearer b" is not
  // tried, yet the query still is. In x%2By+z the escape becomes a plus and the bare plus a space,
  // giving "x+y z", and the first of two token parts counts.
  const std::vector<Case> cases = {
      {"bearer in capitals", {{"Authorization", "BEARER t"}}, "", "t"},
      {"header name in any case", {{"authorization", "bearer xyz"}}, "", "xyz"},
      {"empty token after the space", {{"Authorization", "Bearer "}}, "token=q", ""},
      {"Bearer alone: the query", {{"Authorization", "Bearer"}}, "token=q", "q"},
      {"another scheme is skipped",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer y"}},
       "",
       "y"},
      {"byte 0x7F ends the search",
       {{"Authorization", "Bearer a\x7f"}, {"Authorization", "Bearer b"}},
       "token=q",
       "q"},
      {"byte 0x7F and no query", {{"Authorization", "Bearer a\x7f"}}, "", std::nullopt},
      {"tab is allowed", {{"Authorization", "Bearer a\tb"}}, "", "a\tb"},
      {"first token part of the query", {}, "a=1&token=x%2By+z&token=2", "x+y z"},
      {"a part without =", {}, "token", ""},
      {"no query", {}, "", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_server::client_token(c.headers, c.query), c.token);
  }
}

TEST(RelayGate, AdmissionTable) {
  RelayLogCapture logs;
  relay_server::Gate gate;
  gate.allow = std::make_shared<Allow>();
  Key paired = some_key(1), pairing = some_key(2), phone = some_key(3), other = some_key(4);
  allow::add_key(*gate.allow, paired);
  // The pairing starts with no phone bound to it; the first key to bring the token fills that
  // place.
  allow::replace_pairing(*gate.allow, PendingPairing{TOKEN, pairing, std::nullopt});

  struct Case {
    const char* name;
    ClientRequest req;
    bool in;
  };
  // The order matters, since all rows go through one gate. The fourth row binds the phone to the
  // pairing; that is why the fifth, with the same token and another key, is refused and the sixth
  // is let in. The last row shows that being bound does not replace the token.
  const std::vector<Case> cases = {
      {"paired key, no token", client_request(paired), true},
      {"pairing key while pending", client_request(pairing), true},
      {"unknown key, no token", client_request(other), false},
      {"token in the query binds the phone", client_request(phone, {}, "token=" + TOKEN), true},
      {"a second key with the token", client_request(other, {}, "token=" + TOKEN), false},
      {"the bound phone again, as a header",
       client_request(phone, {{"Authorization", "Bearer " + TOKEN}}), true},
      {"the bound phone with a wrong token", client_request(phone, {}, "token=" + TOKEN + "0"),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_server::admit(gate, c.req), c.in);
  }
  // The three refused rows: unknown key, second key and wrong token. None of them carried a tunnel
  // header, so there is no address to list.
  EXPECT_EQ(gate.denials.count, 3u);
  EXPECT_TRUE(gate.denials.ips.empty());
  // The log shortens the key: five bytes of value 1 print as 0101010101.
  EXPECT_TRUE(logs.has("kestrun_remote::relay_server relay: in key=0101010101 via=direct"));
  auto bound = gate.allow->read([](const Allow::State& s) { return s.pairing->phone; });
  EXPECT_EQ(bound, phone);
  EXPECT_EQ(
      relay_server::debug_text(gate),
      "Gate { allow: Allow { keys: 1, pairing: true }, denials: Denials { count: 3, ips: [] } }");
}

TEST(RelayGate, TunnelClientsAreLoggedAndTheirRefusalsListed) {
  RelayLogCapture logs;
  relay_server::Gate gate;
  gate.allow = std::make_shared<Allow>();
  allow::add_key(*gate.allow, some_key(1));
  EXPECT_TRUE(relay_server::admit(
      gate, client_request(some_key(1), {{"CF-Connecting-IP", "203.0.113.9"}})));
  EXPECT_TRUE(logs.has("via=tunnel"));
  for (int i = 0; i < 25; ++i)
    relay_server::admit(
        gate,
        client_request(some_key(9), {{"cf-connecting-ip", "2001:db8::" + std::to_string(i + 1)}}));
  // Repeats, bad addresses and invisible bytes count but are not listed.
  relay_server::admit(gate, client_request(some_key(9), {{"cf-connecting-ip", "2001:db8::1"}}));
  relay_server::admit(gate, client_request(some_key(9), {{"cf-connecting-ip", "not an address"}}));
  EXPECT_EQ(gate.denials.count, 27u);
  // The list stops growing at 20 and keeps the earliest: ::1 is still in front and ::20 is last,
  // while ::21 to ::25 were counted without being listed.
  ASSERT_EQ(gate.denials.ips.size(), 20u);
  EXPECT_EQ(gate.denials.ips.front(), "2001:db8::1");
  EXPECT_EQ(gate.denials.ips.back(), "2001:db8::20");
}

// ---------------------------------------------------------------------------
// The application's relay server.

struct StartedRelay {
  relay_server::RelayServer server;
  std::shared_ptr<Allow> allow;
};

relay_server::StartOptions loopback_options(const fs::path& remote_dir, const char* lan_ip) {
  relay_server::StartOptions o;
  o.remote_dir = remote_dir;
  // A null lan_ip means no local network. It is turned into an empty string here because a
  // std::string must not be built from a null pointer, and the closure keeps this copy rather than
  // the caller's pointer.
  std::string ip = lan_ip ? lan_ip : "";
  o.find_lan_ip = [ip](std::uint16_t port) -> std::optional<tcp::endpoint> {
    if (ip.empty()) return std::nullopt;
    return tcp::endpoint(asio::ip::make_address(ip), port);
  };
  return o;
}

relay_client::Dial dial_to(const std::string& url, Headers headers = {}) {
  relay_client::Dial d;
  d.url = url;
  d.headers = std::move(headers);
  return d;
}

asio::awaitable<bool> admitted(relay_client::Dial dial, const net::SecretKey& who,
                               const net::SecretKey& signer) {
  // The key claimed is who's, the proof is signed with signer's seed, so two different keys make a
  // forged claim. A probe that cannot be carried out fails the test; a refusal comes back as plain
  // false.
  auto r = co_await relay_client::probe(std::move(dial), who.public_key(), signer.seed);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  co_return r&&* r;
}

TEST(RelayServer, BothListenersGateTheirClients) {
  RelayLogCapture logs;
  RelayTempDir dir;
  Loop loop;
  auto started = relay_server::start(loop.executor(), loopback_options(dir.path, "127.0.0.2"));
  ASSERT_TRUE(started) << started.error();
  auto [server, allow] = *started;
  ASSERT_TRUE(server.lan_url());
  EXPECT_EQ(server.local_url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(server.lan_url()->rfind("http://127.0.0.2:", 0), 0u);
  EXPECT_TRUE(logs.has("kestrun_lib::remote remote: relay up lan=true"));
  // lanPort 0 became the port the system chose; the mode is kept.
  auto mode = settings::read_mode_file(settings::mode_path(dir.path));
  // Building the URL from the port in the file ties the saved value to the port that is really
  // open.
  EXPECT_EQ("http://127.0.0.2:" + std::to_string(mode.lan_port) + "/", *server.lan_url());
  EXPECT_EQ(mode.mode, settings::Mode::Auto);

  auto phone = net::SecretKey::generate();
  auto stranger = net::SecretKey::generate();
  allow::add_key(*allow, phone.public_key());
  // (Built outside the coroutines: GCC 12 mishandles braced temporaries in them.)
  const std::vector<std::string> urls{server.local_url(), *server.lan_url()};
  auto tunnel_local = dial_to(server.local_url(), {{"cf-connecting-ip", "198.51.100.7"}});
  auto tunnel_lan = dial_to(*server.lan_url(), {{"cf-connecting-ip", "198.51.100.8"}});
  auto body = [&]() -> asio::awaitable<void> {
    // (No SCOPED_TRACE here: a coroutine may end on another thread.)
    for (auto& url : urls) {
      EXPECT_TRUE(co_await admitted(dial_to(url), phone, phone)) << url;
      // Claiming the phone's key without its secret gets nowhere.
      EXPECT_FALSE(co_await admitted(dial_to(url), phone, stranger)) << url;
      EXPECT_FALSE(co_await admitted(dial_to(url), stranger, stranger)) << url;
    }
    // The tunnel's header means a tunnel client on loopback only.
    EXPECT_FALSE(co_await admitted(tunnel_local, stranger, stranger));
    EXPECT_FALSE(co_await admitted(tunnel_lan, stranger, stranger));
  };
  loop.run(body());
  auto [count, ips] = relay_server::take_denials(server);
  // The stranger is refused once at each URL, then once through each dial with the tunnel header:
  // 2 + 2 = 4.
  EXPECT_EQ(count, 4u);  // the two forged proofs never reach the gate
  EXPECT_EQ(ips, std::vector<std::string>{"198.51.100.7"});
  auto again = relay_server::take_denials(server);
  EXPECT_EQ(again.first, 0u);
  EXPECT_TRUE(again.second.empty());
  {
    std::lock_guard lock(logs.mu);
    // The admissions above have already logged via=direct and would satisfy the first check below.
    logs.lines.clear();
  }
  auto paired_lan = dial_to(*server.lan_url(), {{"cf-connecting-ip", "198.51.100.9"}});
  auto paired_local = dial_to(server.local_url(), {{"cf-connecting-ip", "198.51.100.9"}});
  loop.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await admitted(paired_lan, phone, phone));
    EXPECT_TRUE(logs.has("via=direct"));
    // Has to stand before the loopback dial, whose own line says via=tunnel for the same header.
    EXPECT_FALSE(logs.has("via=tunnel"));
    EXPECT_TRUE(co_await admitted(paired_local, phone, phone));
    EXPECT_TRUE(logs.has("via=tunnel"));
  }());
}

TEST(RelayServer, PingAnswersOnBothListeners) {
  RelayTempDir dir;
  Loop loop;
  auto started = relay_server::start(loop.executor(), loopback_options(dir.path, "127.0.0.3"));
  ASSERT_TRUE(started) << started.error();
  auto server = started->first;
  const std::vector<std::string> urls{server.local_url(), *server.lan_url()};
  for (auto& url : urls) {
    auto port = url.substr(url.rfind(':') + 1);
    port.pop_back();
    auto host = url.substr(7, url.rfind(':') - 7);
    kestrun_lib::ChildCommand curl{
        "curl",
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + host + ":" + port + "/ping"}};
    auto out = kestrun_lib::run_with_timeout(curl, std::chrono::seconds(20));
    // A curl that cannot be run says nothing about the relay, so the test is skipped.
    if (!out) GTEST_SKIP() << "curl: " << out.error();
    // Without an HTTP answer curl prints 000 here, so a dead listener fails this line.
    EXPECT_EQ(out->out, "200") << url;
  }
}

TEST(RelayServer, StartFailures) {
  RelayTempDir dir;
  Loop loop;
  {
    RelayLogCapture logs;
    // Not a failure: without a local-network address the server still starts, on loopback alone.
    auto r = relay_server::start(loop.executor(), loopback_options(dir.path, nullptr));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->first.lan_url());
    EXPECT_TRUE(logs.has("remote: relay up lan=false"));
    // With no second listener there is no port to keep, so no mode file is written.
    EXPECT_FALSE(fs::exists(settings::mode_path(dir.path)));
  }
  auto failing = loopback_options(dir.path, nullptr);
  // Takes the place of the real service start, to see its error text passed on behind the server's
  // own words.
  failing.spawn_service = [](asio::any_io_executor, relay_service::Options)
      -> kestrun_lib::Result<std::shared_ptr<relay_service::RelayService>, std::string> {
    return kestrun_lib::fail(std::string("Address already in use"));
  };
  auto r1 = relay_server::start(loop.executor(), failing);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "o servidor de ligação não abriu: Address already in use");

  auto silent = loopback_options(dir.path, nullptr);
  silent.spawn_service = [](asio::any_io_executor ex, relay_service::Options o) {
    // Without a listen address the service starts well but has no local address to report, which
    // start() must turn into an error of its own.
    o.listen.reset();
    return relay_service::RelayService::spawn(ex, std::move(o));
  };
  auto r2 = relay_server::start(loop.executor(), silent);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "o servidor de ligação abriu sem endereço");
}

// ---------------------------------------------------------------------------
// Endpoints through a relay.

net::Endpoint relay_only_endpoint(Loop& loop, const std::string& url,
                                  std::vector<std::string> protocols, const net::SecretKey& key,
                                  const Timing& timing = {}) {
  net::RelaySetting setting;
  setting.value = net::RelaySetting::Relays{{url}, std::nullopt};
  net::EndpointOptions options;
  // The relay is then the one path between two such endpoints, so path_kind must say relay, and
  // the endpoint has no local address to offer.
  options.direct = false;
  auto e =
      net::build_endpoint(loop.executor(), setting, std::move(protocols), key, timing, options);
  if (!e) ADD_FAILURE() << e.error();
  return *e;
}

// Waits until the endpoint's only relay reaches `kind`.
asio::awaitable<bool> relay_reaches(net::Endpoint& e, net::RelayState::Kind kind) {
  auto watch = e.relay_states();
  auto [list, version] = watch.current();
  auto found = co_await async::timeout(20s, [&]() -> asio::awaitable<bool> {
    for (;;) {
      if (!list.empty() && list[0].kind == kind) co_return true;
      auto next = co_await watch.next(version);
      if (!next) co_return false;
      std::tie(list, version) = *next;
    }
  }());
  // A timeout and an ended watch both give false, without failing the test here: the callers
  // assert the result.
  co_return found&&* found;
}

TEST(RelayPath, EndpointsWithoutDirectUdpMeetThroughTheRelay) {
  RelayTempDir dir;
  Loop loop;
  auto started = relay_server::start(loop.executor(), loopback_options(dir.path, nullptr));
  ASSERT_TRUE(started) << started.error();
  auto [server, allow] = *started;
  auto host_key = net::SecretKey::generate();
  auto phone_key = net::SecretKey::generate();
  // Both ends are clients of the relay, the host too, so both keys must be on the list before the
  // endpoints are built.
  allow::add_key(*allow, host_key.public_key());
  allow::add_key(*allow, phone_key.public_key());
  const std::string remote(REMOTE_ALPN);
  auto host = relay_only_endpoint(loop, server.local_url(), {remote}, host_key);
  auto phone = relay_only_endpoint(loop, server.local_url(), {}, phone_key);
  EXPECT_TRUE(host.local_addresses().empty());

  auto body = [&]() -> asio::awaitable<void> {
    // The host must be known at the relay before the phone dials its key there. Its relay URL is
    // then also the one address it has to give.
    CO_ASSERT_TRUE(co_await relay_reaches(host, net::RelayState::Kind::Connected));
    auto addresses = host.addresses().current().first;
    EXPECT_EQ(addresses, std::vector<std::string>{server.local_url()});
    auto ex = co_await asio::this_coro::executor;
    auto accepting = async::spawn(
        ex, [&]() -> asio::awaitable<kestrun_lib::Result<net::Connection, std::string>> {
          auto in = co_await host.accept();
          if (!in) co_return kestrun_lib::fail(std::string("no connection"));
          co_return co_await in->handshake();
        }());
    auto c = co_await phone.connect_relay(server.local_url(), host_key.public_key(), remote);
    CO_ASSERT_TRUE(c) << c.error();
    auto s = co_await accepting.join();
    // join() wraps the task's own result, so both the wait and the handshake must have succeeded
    // before the two stars below unwrap them.
    CO_ASSERT_TRUE(s && *s);
    auto hosted = **s;
    EXPECT_EQ(hosted.remote_key(), phone_key.public_key());
    EXPECT_EQ(net::path_kind(*c), "relay");
    EXPECT_EQ(net::path_kind(hosted), "relay");
    EXPECT_EQ(c->selected_path()->relay_url, server.local_url());

    // The largest frame crosses whole, and a frame after it.
    auto opened = co_await c->open_bi();
    CO_ASSERT_TRUE(opened);
    auto big = std::string(MAX_FRAME, 'x');
    // Every 4099th byte is a mark, so a piece lost, repeated or moved shows up where a run of
    // equal bytes would hide it: position 0 holds a, 4099 holds r (4099 % 26 = 17), 8198 holds i.
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    auto sending = async::spawn(ex, [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> head{0x02, 0x00, 0x00, 0x00};
      auto w = co_await opened->send.write_all(head);
      if (!w) co_return false;
      auto b = co_await opened->send.write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
      co_return static_cast<bool>(b);
    }());
    auto incoming = co_await hosted.accept_bi();
    CO_ASSERT_TRUE(incoming);
    std::vector<std::uint8_t> got(4 + MAX_FRAME);
    auto r = co_await incoming->recv.read_exact(got);
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 4));
    auto sent = co_await sending.join();
    EXPECT_TRUE(sent && *sent);
    co_await phone.close();
    co_await host.close();
  };
  loop.run(body());
}

TEST(RelayPath, RemovingAKeyDropsItsRelayLink) {
  RelayTempDir dir;
  Loop loop;
  auto started = relay_server::start(loop.executor(), loopback_options(dir.path, nullptr));
  ASSERT_TRUE(started) << started.error();
  auto [server, allow] = *started;
  auto phone_key = net::SecretKey::generate();
  allow::add_key(*allow, phone_key.public_key());
  auto phone = relay_only_endpoint(loop, server.local_url(), {}, phone_key);
  auto body = [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await relay_reaches(phone, net::RelayState::Kind::Connected));
    EXPECT_EQ(server.service()->clients_of(phone_key.public_key()), 1u);
    allow::remove_key(*allow, phone_key.public_key());
    // Cut, then refused on its next try: the link ends with the refusal.
    CO_ASSERT_TRUE(co_await relay_reaches(phone, net::RelayState::Kind::Ended));
    EXPECT_EQ(server.service()->clients_of(phone_key.public_key()), 0u);
    auto states = phone.relay_states().current().first;
    // A missing error text becomes "", in which "refused" is not found, so the test fails there
    // instead of reading an empty optional.
    EXPECT_NE(states[0].error.value_or("").find("refused"), std::string::npos);
    co_await phone.close();
  };
  loop.run(body());
}

// ---------------------------------------------------------------------------
// The relay's datagram messages: batches only between sides that read them.

TEST(RelayWire, BatchMessagesParseWholeOrNotAtAll) {
  auto single = [](std::uint8_t key_byte, std::size_t size) {
    return relay_wire::datagram(some_key(key_byte), std::vector<std::uint8_t>(size, key_byte));
  };
  relay_wire::Batch batch;
  EXPECT_TRUE(batch.add(single(1, 10)));
  EXPECT_TRUE(batch.add(single(2, relay_wire::MAX_DATAGRAM)));
  // A message that is no datagram is turned away and leaves the batch as it was, with two entries.
  EXPECT_FALSE(batch.add(std::vector<std::uint8_t>{relay_wire::ADMITTED}));
  ASSERT_EQ(batch.count(), 2u);
  std::vector<relay_wire::Datagram> out;
  ASSERT_TRUE(relay_wire::parse_datagrams(batch.bytes(), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, some_key(1));
  EXPECT_EQ(out[0].payload.size(), 10u);
  EXPECT_EQ(out[1].key, some_key(2));
  EXPECT_EQ(out[1].payload.size(), relay_wire::MAX_DATAGRAM);
  // A single datagram message reads as a batch of one.
  auto one = single(3, 5);
  ASSERT_TRUE(relay_wire::parse_datagrams(one, out));
  // Parsing replaces what out held: one entry, not three.
  EXPECT_EQ(out.size(), 1u);

  auto cut = batch.bytes();
  cut.pop_back();
  auto long_entry = batch.bytes();
  // An entry starts after the type byte with its 32-byte key, then two length bytes, high byte
  // first. The first entry's length is 10, or 00 0A; with 06 in the high byte it reads 6 * 256 +
  // 10 = 1546.
  long_entry[1 + 32] = 0x06;  // first entry claims 1546 bytes
  auto empty_entry = batch.bytes();
  empty_entry[1 + 32] = 0;
  empty_entry[1 + 33] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
  } broken[] = {
      {"cut short", cut},
      {"entry longer than a datagram", long_entry},
      {"empty entry", empty_entry},
      {"type byte only", {relay_wire::DATAGRAMS}},
      {"trailing byte",
       [&] {
         auto m = batch.bytes();
         m.push_back(0);
         return m;
       }()},
      {"not a datagram", {relay_wire::ADMITTED}},
      {"empty", {}},
  };
  for (auto& c : broken) {
    EXPECT_FALSE(relay_wire::parse_datagrams(c.message, out)) << c.name;
    // Nothing is handed over in part: in the cut message the first entry is whole, and still out
    // is empty.
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // A batch stops short of the message limit.
  relay_wire::Batch full;
  std::size_t added = 0;
  while (full.add(single(4, relay_wire::MAX_DATAGRAM))) ++added;
  EXPECT_GT(added, 1u);
  EXPECT_LE(full.bytes().size(), relay_wire::MESSAGE_LIMIT);
}

// Two links through a relay service exchange a burst of datagrams, whichever
// of the three sides reads batches.
TEST(RelayWire, BurstsCrossWhicheverSideReadsBatches) {
  struct Case {
    bool service, sender, receiver;
  } cases[] = {{true, true, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "service " << c.service << " sender " << c.sender
                                    << " receiver " << c.receiver);
    Loop loop;
    relay_service::Options options;
    options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    options.batches = c.service;
    auto service = relay_service::RelayService::spawn(loop.executor(), options);
    ASSERT_TRUE(service) << service.error();
    auto url = relay_server::relay_url(*(*service)->local_address());
    auto sender_key = net::SecretKey::generate();
    auto receiver_key = net::SecretKey::generate();

    async::Watch<int> connected;
    async::Watch<std::vector<std::vector<std::uint8_t>>> arrived;
    std::mutex mu;  // serializes the receiver's appends
    int batches_seen = 0;
    auto link = [&](const net::SecretKey& key, bool batches, bool receiving) {
      relay_client::Dial dial = dial_to(url);
      dial.batches = batches;
      relay_client::Callbacks callbacks;
      callbacks.state = [&](relay_client::State s, const std::optional<std::string>&) {
        if (s != relay_client::State::Connected) return;
        // Both links report here and may do so at once. Reading the count and setting it one
        // higher must happen as one step, or one report is lost.
        std::lock_guard lock(mu);
        connected.set(connected.current().first + 1);
      };
      if (receiving)
        callbacks.datagrams = [&](std::span<const relay_wire::Datagram> list) {
          std::lock_guard lock(mu);
          if (list.size() > 1) ++batches_seen;
          auto all = arrived.current().first;
          for (auto& d : list) {
            EXPECT_EQ(d.key, sender_key.public_key());
            all.emplace_back(d.payload.begin(), d.payload.end());
          }
          arrived.set(std::move(all));
        };
      return relay_client::Link::start(loop.executor(), dial, key.seed, callbacks);
    };
    auto receiver = link(receiver_key, c.receiver, true);
    auto sender = link(sender_key, c.sender, false);
    constexpr int COUNT = 200;
    auto body = [&]() -> asio::awaitable<void> {
      auto [n, version] = connected.current();
      // Nothing in this test sends a datagram a second time, so both links must be up before the
      // burst starts.
      while (n < 2) {
        auto next = co_await async::timeout(20s, connected.next(version));
        CO_ASSERT_TRUE(next && *next);
        std::tie(n, version) = **next;
      }
      for (int i = 0; i < COUNT; ++i) {
        // Sizes run from 100 to 100 + 199 * 7 = 1493 bytes, and i stays below 256, so size and
        // fill byte tell each datagram from the others.
        std::vector<std::uint8_t> payload(100 + i * 7, static_cast<std::uint8_t>(i));
        sender->send(receiver_key.public_key(), payload);
      }
      auto [got, seen] = arrived.current();
      while (got.size() < COUNT) {
        auto next = co_await async::timeout(20s, arrived.next(seen));
        CO_ASSERT_TRUE(next && *next) << got.size() << " of " << COUNT;
        std::tie(got, seen) = **next;
      }
      // Comparing by position demands the order of sending as well as the full number.
      for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(got[i].size(), 100u + i * 7) << i;
        EXPECT_EQ(got[i].front(), static_cast<std::uint8_t>(i)) << i;
      }
      // Never a batch to a side that did not offer to read them.
      std::lock_guard lock(mu);
      // In the other rounds a batch is allowed but not demanded, since how datagrams gather
      // depends on timing.
      if (!c.service || !c.receiver) {
        EXPECT_EQ(batches_seen, 0);
      }
    };
    loop.run(body());
    // Stopped while the watches and the mutex still exist, for the callbacks hold references to
    // them.
    sender->stop();
    receiver->stop();
    (*service)->shutdown();
  }
}

// ---------------------------------------------------------------------------
// The relay test against the standalone relay program.

struct RelayDaemon {
  explicit RelayDaemon(const std::string& token, std::vector<std::string> tls = {}) {
    kestrun_lib::ChildCommand cmd;
    cmd.program = kestrun_test::test_binary_dir() + "/tools/kestrun-relayd/kestrun-relayd";
    cmd.args = {"--listen", "127.0.0.1:0", "--token", token};
    if (!tls.empty()) cmd.args.insert(cmd.args.end(), {"--tls", tls[0], tls[1]});
    cmd.stdout_mode = kestrun_lib::ChildStdio::Pipe;
    cmd.parent_death_signal = SIGTERM;  // no stray relay when the test dies
    auto c = kestrun_lib::spawn_child(cmd);
    if (!c) throw std::runtime_error(c.error());
    child = std::move(*c);
    // "listening on 127.0.0.1:PORT\n"
    std::string line;
    char ch;
    // Reading byte by byte stops exactly after the first line. The loop also ends when no byte
    // comes for 20 s or the pipe is closed, so a daemon that fails to start cannot hang the test
    // here.
    pollfd p{child.stdout_pipe.get(), POLLIN, 0};
    while (poll(&p, 1, 20'000) > 0 && read(child.stdout_pipe.get(), &ch, 1) == 1 && ch != '\n')
      line += ch;
    address = line.substr(line.rfind(' ') + 1);
    url = "http://" + address + "/";
  }
  ~RelayDaemon() {
    // The daemon was started here; a failed signal or wait leaves nothing to do.
    (void)child.kill(SIGTERM);
    (void)child.wait();
  }
  kestrun_lib::Child child;
  std::string address;
  std::string url;
};

TEST(RelayCheck, AgainstTheStandaloneRelay) {
  RelayDaemon daemon(TOKEN);
  ASSERT_NE(daemon.url.find("127.0.0.1:"), std::string::npos) << daemon.url;
  // A port that accepts connections and never answers.
  Loop loop;
  // No accept is called: the kernel completes the connection from the listen queue, and no byte
  // comes back.
  tcp::acceptor silent(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  // A fifth of the usual times, so the silent port is given up sooner.
  auto timing = Timing{}.scaled(0.2);
  using Kind = net::RelayTestError::Kind;
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::optional<Kind> error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"right token", daemon.url, TOKEN, std::nullopt, ""},
      {"wrong token", daemon.url, std::string(64, 'b'), Kind::Refused,
       "o servidor recusou o token"},
      {"silent port", silent_url, TOKEN, Kind::NoResponse, "o servidor não respondeu"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loop.run(net::test_relay(net::RelaySetting::Server{c.url, c.token}, timing));
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  silent.close();
}

// An https relay: its certificate must verify and name the host dialled.
TEST(RelayCheck, HttpsRelayIsVerified) {
  RelayTempDir dir;
  auto cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  // Self-signed for the DNS name localhost and no other; -nodes leaves the key without a
  // passphrase, which the daemon could not be asked for.
  kestrun_lib::ChildCommand make{
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost"}};
  make.stdout_mode = make.stderr_mode = kestrun_lib::ChildStdio::Null;
  auto made = kestrun_lib::run_with_timeout(make, std::chrono::seconds(30));
  // A run that ended but failed can still give a value, so the file itself is looked for as well.
  if (!made || !fs::exists(cert)) GTEST_SKIP() << "openssl could not make a certificate";
  RelayDaemon daemon(TOKEN, {cert, key});
  auto port = daemon.address.substr(daemon.address.rfind(':') + 1);
  Loop loop;
  auto timing = Timing{}.scaled(0.2);
  net::EndpointOptions trusted;
  trusted.relay_ca_file = cert;
  using Kind = net::RelayTestError::Kind;
  struct Case {
    const char* name;
    std::string url;
    net::EndpointOptions options;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"trusted and named", "https://localhost:" + port + "/", trusted, std::nullopt},
      {"another host name", "https://127.0.0.1:" + port + "/", trusted, Kind::NoResponse},
      {"not trusted", "https://localhost:" + port + "/", {}, Kind::NoResponse},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loop.run(net::test_relay(net::RelaySetting::Server{c.url, TOKEN}, timing, c.options));
    if (!c.error)
      EXPECT_TRUE(r) << r.error().text;
    else
      EXPECT_TRUE(!r && r.error().kind == *c.error);
  }
}

// ---------------------------------------------------------------------------
// The start in a network namespace made for it (a helper process enters the
// namespace before it does anything else; without the rights it exits with
// 77 and the test skips). The start finds the local-network address itself.

struct NamespaceStart {
  // Stays -1 when the helper could not be run, and start_in_namespace gives the same when there is
  // no exit code, so neither passes for success.
  int code = -1;
  std::vector<std::string> lines;
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string value(const std::string& key) const {
    for (auto& l : lines)
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    return {};
  }
};

NamespaceStart start_in_namespace(const fs::path& remote_dir, const char* network) {
  kestrun_lib::ChildCommand cmd;
  cmd.program = kestrun_test::test_binary_dir() + "/tests/remote_netns_relay";
  cmd.args = {remote_dir.string(), network};
  auto out = kestrun_lib::run_with_timeout(cmd, std::chrono::seconds(60));
  NamespaceStart r;
  if (!out) {
    ADD_FAILURE() << out.error();
    return r;
  }
  r.code = out->exit_code.value_or(-1);
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

TEST(RelayServerNamespace, LocalNetworkListenerOrLoopbackOnly) {
  RelayTempDir dir;
  // Port 0 asks the system for a free port. The mode is not the Auto of a fresh directory, so the
  // check after the run shows that it was kept.
  ASSERT_TRUE(settings::write_mode_file(settings::mode_path(dir.path), 0, settings::Mode::Lan));
  auto lan = start_in_namespace(dir.path, "lan");
  // Looked at before the check for 0, so that missing rights skip the test instead of failing it.
  if (lan.code == 77) GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_EQ(lan.code, 0) << testing::PrintToString(lan.lines);
  EXPECT_TRUE(lan.has("log remote: relay up lan=true")) << testing::PrintToString(lan.lines);
  auto url = lan.value("lan");
  ASSERT_EQ(url.rfind("http://10.213.0.2:", 0), 0u) << url;
  // stoi stops at the slash: "4000/" gives 4000.
  auto port = std::stoi(url.substr(std::string("http://10.213.0.2:").size()));
  EXPECT_GT(port, 0);
  EXPECT_EQ(lan.value("ping"), "HTTP/1.1 200 OK");
  EXPECT_EQ(lan.value("local").rfind("http://127.0.0.1:", 0), 0u);
  // The port the system chose is written back; the mode stays.
  auto mode = settings::read_mode_file(settings::mode_path(dir.path));
  EXPECT_EQ(mode.lan_port, port);
  EXPECT_EQ(mode.mode, settings::Mode::Lan);

  // The same directory again, so this start finds the file with mode Lan and the saved port, but
  // no address for a second listener.
  auto alone = start_in_namespace(dir.path, "loopback");
  ASSERT_EQ(alone.code, 0) << testing::PrintToString(alone.lines);
  EXPECT_TRUE(alone.has("log remote: relay up lan=false")) << testing::PrintToString(alone.lines);
  EXPECT_EQ(alone.value("lan"), "-");
  EXPECT_EQ(alone.value("local").rfind("http://127.0.0.1:", 0), 0u);
  // A start without the local network leaves the saved port alone, so a later start finds it
  // again.
  EXPECT_EQ(settings::read_mode_file(settings::mode_path(dir.path)).lan_port, port);
}

}  // namespace
