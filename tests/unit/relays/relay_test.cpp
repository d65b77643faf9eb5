// The relay: the request gate, the application's relay server with its two
// listeners, the relay's datagram messages, the start in a network namespace
// of its own. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/file_read.hpp"
#include "core/process/child.hpp"
#include "peer/async/async.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/formats/settings.hpp"
#include "peer/relays/client.hpp"
#include "peer/relays/server.hpp"
#include "peer/relays/service.hpp"
#include "peer/relays/wire.hpp"
#include "unit/async/loop.hpp"
#include "unit/relays/relay_fixture.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace devices = kestrun::devices;
namespace relays = kestrun::relays;
namespace endpoint = kestrun::endpoint;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrun_test::Loop;
using relays::ClientRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;
using tcp = asio::ip::tcp;

namespace {

// The query is given without its question mark, as in "token=q".
ClientRequest client_request(const Key& key, Headers headers = {}, std::string query = {}) {
  ClientRequest r;
  r.key = key;
  r.headers = std::move(headers);
  r.query = std::move(query);
  return r;
}

// One byte repeated, so a key is easy to spot in a log: some_key(1) begins 0101010101.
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
    // No value means that no token was given, which is not the same as an empty token.
    std::optional<std::string> token;
  };
  // Headers come before the query. "Bearer " with its space is a match with an empty token, so the
  // query is not consulted; "Bearer" without the space is no match and the query decides. A 0x7F
  // byte stops the header search altogether, so the good header after it is passed over. In the
  // query the first token part wins and is decoded: x%2By+z becomes "x+y z", as %2B is a plus and
  // a plus is a space.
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
    EXPECT_EQ(relays::client_token(c.headers, c.query), c.token);
  }
}

TEST(RelayGate, AdmissionTable) {
  kestrun_test::LogCapture logs;
  relays::Gate gate;
  gate.allow = std::make_shared<devices::Allow>();
  Key paired = some_key(1), pairing = some_key(2), phone = some_key(3), other = some_key(4);
  devices::add_key(*gate.allow, paired);
  // A pairing is pending with no phone bound to it yet; the first new key to show the token fills
  // that place.
  devices::replace_pairing(*gate.allow, devices::PendingPairing{TOKEN, pairing, std::nullopt});

  struct Case {
    const char* name;
    ClientRequest req;
    bool in;
  };
  // The order of the rows matters. The fourth binds the phone to the token, which is why the
  // fifth, with the same token and another key, is refused and the sixth is let in again. Being
  // bound is not enough by itself: in the last row the same phone brings a token one character too
  // long and is refused.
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
    EXPECT_EQ(relays::admit(gate, c.req), c.in);
  }
  // The three refusals are the unknown key, the second key with the token and the wrong token.
  // None carried a tunnel address, so the list stays empty.
  EXPECT_EQ(gate.denials.count, 3u);
  EXPECT_TRUE(gate.denials.ips.empty());
  // The log shows the first five bytes of the key, not the whole of it.
  EXPECT_TRUE(logs.has("kestrun_remote::relay_server relay: in key=0101010101 via=direct"));
  // The binding lives in the shared allow state, not in the gate, and the pairing is still pending
  // after it.
  auto bound = gate.allow->read([](const devices::Allow::State& s) { return s.pairing->phone; });
  EXPECT_EQ(bound, phone);
  // The text gives counts and flags without keys or token. One key means that the bound phone has
  // not become a paired key by being admitted.
  EXPECT_EQ(
      relays::debug_text(gate),
      "Gate { allow: Allow { keys: 1, pairing: true }, denials: Denials { count: 3, ips: [] } }");
}

TEST(RelayGate, TunnelClientsAreLoggedAndTheirRefusalsListed) {
  kestrun_test::LogCapture logs;
  relays::Gate gate;
  gate.allow = std::make_shared<devices::Allow>();
  devices::add_key(*gate.allow, some_key(1));
  // The header's name is matched in any case: capitals here, small letters in the refusals below.
  EXPECT_TRUE(
      relays::admit(gate, client_request(some_key(1), {{"CF-Connecting-IP", "203.0.113.9"}})));
  EXPECT_TRUE(logs.has("via=tunnel"));
  for (int i = 0; i < 25; ++i)
    relays::admit(
        gate,
        client_request(some_key(9), {{"cf-connecting-ip", "2001:db8::" + std::to_string(i + 1)}}));
  // Repeats, bad addresses and invisible bytes count but are not listed.
  relays::admit(gate, client_request(some_key(9), {{"cf-connecting-ip", "2001:db8::1"}}));
  relays::admit(gate, client_request(some_key(9), {{"cf-connecting-ip", "not an address"}}));
  // 25 different addresses, one repeat and one bad address make 27 refusals.
  EXPECT_EQ(gate.denials.count, 27u);
  // The list stops at 20 addresses and keeps the earliest, so the ones ending in 21 to 25 are
  // counted but not listed.
  ASSERT_EQ(gate.denials.ips.size(), 20u);
  EXPECT_EQ(gate.denials.ips.front(), "2001:db8::1");
  EXPECT_EQ(gate.denials.ips.back(), "2001:db8::20");
}

// ---------------------------------------------------------------------------
// The application's relay server.

relays::Dial dial_to(const std::string& url, Headers headers = {}) {
  relays::Dial d;
  d.url = url;
  d.headers = std::move(headers);
  return d;
}

// Dials as the owner of who's public key but signs with signer's seed. Passing two different keys
// makes a forged claim. The keys are taken by reference and must outlive the await; the dial is
// moved in and belongs to the coroutine.
asio::awaitable<bool> admitted(relays::Dial dial, const endpoint::SecretKey& who,
                               const endpoint::SecretKey& signer) {
  // A refusal is a successful probe that holds false. An error means that the probe itself failed;
  // it fails the test and is returned as not admitted.
  auto r = co_await relays::probe(std::move(dial), who.public_key(), signer.seed);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  co_return r&&* r;
}

TEST(RelayServer, BothListenersGateTheirClients) {
  kestrun_test::LogCapture logs;
  kestrun_test::TempDir dir;
  Loop loop;
  auto started = relays::start_relay_server(
      loop.executor(), kestrun_test::loopback_relay_options(dir.path(), "127.0.0.2"));
  ASSERT_TRUE(started) << started.error();
  // The server is a handle that can be copied: the denials read from this copy below are those of
  // the running server.
  auto [server, allow] = *started;
  ASSERT_TRUE(server.lan_url());
  // rfind with position 0 looks at the start alone, so this is a prefix test; the port after it is
  // chosen by the system.
  EXPECT_EQ(server.local_url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(server.lan_url()->rfind("http://127.0.0.2:", 0), 0u);
  EXPECT_TRUE(logs.has("kestrun_lib::remote remote: relay up lan=true"));
  // lanPort 0 became the port the system chose; the mode is kept.
  auto mode = formats::read_mode_file(formats::mode_path(dir.path()));
  EXPECT_EQ("http://127.0.0.2:" + std::to_string(mode.lan_port) + "/", *server.lan_url());
  EXPECT_EQ(mode.mode, formats::Mode::Auto);

  auto phone = endpoint::SecretKey::generate();
  auto stranger = endpoint::SecretKey::generate();
  // The key is added while the server is already running, and the gate must see it without a
  // restart.
  devices::add_key(*allow, phone.public_key());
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
  // One stranger on each of the two listeners and the two strangers with the tunnel header make
  // four.
  auto [count, ips] = relays::take_denials(server);
  EXPECT_EQ(count, 4u);  // the two forged proofs never reach the gate
  EXPECT_EQ(ips, std::vector<std::string>{"198.51.100.7"});
  // Taking the denials also resets them, both the count and the addresses.
  auto again = relays::take_denials(server);
  EXPECT_EQ(again.first, 0u);
  EXPECT_TRUE(again.second.empty());
  // Drops the earlier lines, so that the checks below see what the next two clients log and
  // nothing older.
  logs.clear();
  auto paired_lan = dial_to(*server.lan_url(), {{"cf-connecting-ip", "198.51.100.9"}});
  auto paired_local = dial_to(server.local_url(), {{"cf-connecting-ip", "198.51.100.9"}});
  // The local network goes first, because the check that no tunnel was logged would fail once the
  // loopback client is in. The lambda lives until the end of this statement, which covers the
  // whole run; keeping its coroutine for later would leave it with dangling captures.
  loop.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await admitted(paired_lan, phone, phone));
    EXPECT_TRUE(logs.has("via=direct"));
    EXPECT_FALSE(logs.has("via=tunnel"));
    EXPECT_TRUE(co_await admitted(paired_local, phone, phone));
    EXPECT_TRUE(logs.has("via=tunnel"));
  }());
}

TEST(RelayServer, PingAnswersOnBothListeners) {
  kestrun_test::TempDir dir;
  Loop loop;
  auto started = relays::start_relay_server(
      loop.executor(), kestrun_test::loopback_relay_options(dir.path(), "127.0.0.3"));
  ASSERT_TRUE(started) << started.error();
  auto server = started->first;
  const std::vector<std::string> urls{server.local_url(), *server.lan_url()};
  for (auto& url : urls) {
    // The URL ends in a slash, so the text after the last colon is "PORT/" and pop_back takes the
    // slash off.
    auto port = url.substr(url.rfind(':') + 1);
    port.pop_back();
    auto host = url.substr(7, url.rfind(':') - 7);
    // The body is thrown away and -w prints the status code, so the output is exactly "200" on
    // success.
    kestrun::ChildCommand curl{
        "curl",
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + host + ":" + port + "/ping"}};
    auto out = kestrun::run_with_timeout(curl, std::chrono::seconds(20));
    // Where curl cannot be run the test is skipped rather than failed.
    if (!out) GTEST_SKIP() << "curl: " << out.error();
    EXPECT_EQ(out->out, "200") << url;
  }
}

TEST(RelayServer, StartFailures) {
  kestrun_test::TempDir dir;
  Loop loop;
  {
    kestrun_test::LogCapture logs;
    // Having no local-network address is not a failure: the server starts on loopback alone, and
    // no mode file is written since there is no port to keep.
    auto r = relays::start_relay_server(loop.executor(),
                                        kestrun_test::loopback_relay_options(dir.path(), nullptr));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->first.lan_url());
    EXPECT_TRUE(logs.has("remote: relay up lan=false"));
    EXPECT_FALSE(fs::exists(formats::mode_path(dir.path())));
  }
  auto failing = kestrun_test::loopback_relay_options(dir.path(), nullptr);
  // Stands in for the real service with one that cannot open its port. The start must pass the
  // reason on behind its own message.
  failing.spawn_service = [](asio::any_io_executor, relays::ServiceOptions)
      -> kestrun::Result<std::shared_ptr<relays::RelayService>, std::string> {
    return kestrun::fail(std::string("Address already in use"));
  };
  auto r1 = relays::start_relay_server(loop.executor(), failing);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "o servidor de ligação não abriu: Address already in use");

  auto silent = kestrun_test::loopback_relay_options(dir.path(), nullptr);
  // A real service that starts without a listener. The start must notice the missing address and
  // fail, not hand out a server nobody can reach.
  silent.spawn_service = [](asio::any_io_executor ex, relays::ServiceOptions o) {
    o.listen.reset();
    return relays::RelayService::spawn(ex, std::move(o));
  };
  auto r2 = relays::start_relay_server(loop.executor(), silent);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "o servidor de ligação abriu sem endereço");
}

// ---------------------------------------------------------------------------
// The relay's datagram messages: batches only between sides that read them.

TEST(RelayWire, BatchMessagesParseWholeOrNotAtAll) {
  // A message with one datagram whose payload repeats the key's byte, so the parsed entries can be
  // told apart.
  auto single = [](std::uint8_t key_byte, std::size_t size) {
    return relays::datagram(some_key(key_byte), std::vector<std::uint8_t>(size, key_byte));
  };
  relays::Batch batch;
  EXPECT_TRUE(batch.add(single(1, 10)));
  EXPECT_TRUE(batch.add(single(2, relays::MAX_DATAGRAM)));
  // A batch takes datagram messages alone. The refused message leaves it as it was, with two
  // entries.
  EXPECT_FALSE(batch.add(std::vector<std::uint8_t>{relays::ADMITTED}));
  ASSERT_EQ(batch.count(), 2u);
  std::vector<relays::Datagram> out;
  ASSERT_TRUE(relays::parse_datagrams(batch.bytes(), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, some_key(1));
  EXPECT_EQ(out[0].payload.size(), 10u);
  EXPECT_EQ(out[1].key, some_key(2));
  EXPECT_EQ(out[1].payload.size(), relays::MAX_DATAGRAM);
  // A single datagram message reads as a batch of one.
  auto one = single(3, 5);
  // The same vector is used again: parsing replaces its two old entries with the new one.
  ASSERT_TRUE(relays::parse_datagrams(one, out));
  EXPECT_EQ(out.size(), 1u);

  auto cut = batch.bytes();
  cut.pop_back();
  auto long_entry = batch.bytes();
  // Byte 0 is the type, then come 32 bytes of key and a two-byte length, high byte first. The
  // length was 10, 0x000A; with 0x06 in the high byte it reads 0x060A.
  long_entry[1 + 32] = 0x06;  // first entry claims 1546 bytes
  auto empty_entry = batch.bytes();
  // Both length bytes are cleared, since a datagram of no bytes is not allowed inside a batch.
  empty_entry[1 + 32] = 0;
  empty_entry[1 + 33] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
  } broken[] = {
      {"cut short", cut},
      {"entry longer than a datagram", long_entry},
      {"empty entry", empty_entry},
      {"type byte only", {relays::DATAGRAMS}},
      {"trailing byte",
       [&] {
         auto m = batch.bytes();
         m.push_back(0);
         return m;
       }()},
      {"not a datagram", {relays::ADMITTED}},
      {"empty", {}},
  };
  // The vector still holds an entry from the good parse before. A failed parse must empty it, so
  // entries read before the fault are never left for the caller, as with the cut message, whose
  // first entry is whole.
  for (auto& c : broken) {
    EXPECT_FALSE(relays::parse_datagrams(c.message, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // A batch stops short of the message limit.
  relays::Batch full;
  // Adding ends when the next entry no longer fits, so the loop relies on add returning false
  // instead of growing past the limit.
  std::size_t added = 0;
  while (full.add(single(4, relays::MAX_DATAGRAM))) ++added;
  EXPECT_GT(added, 1u);
  EXPECT_LE(full.bytes().size(), relays::MESSAGE_LIMIT);
}

// Two links through a relay service exchange a burst of datagrams, whichever
// of the three sides reads batches.
TEST(RelayWire, BurstsCrossWhicheverSideReadsBatches) {
  // Whether each of the three reads batches. The first case has them on everywhere, the others
  // switch off one side at a time.
  struct Case {
    bool service, sender, receiver;
  } cases[] = {{true, true, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "service " << c.service << " sender " << c.sender
                                    << " receiver " << c.receiver);
    Loop loop;
    relays::ServiceOptions options;
    options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    options.batches = c.service;
    auto service = relays::RelayService::spawn(loop.executor(), options);
    ASSERT_TRUE(service) << service.error();
    auto url = relays::relay_url(*(*service)->local_address());
    auto sender_key = endpoint::SecretKey::generate();
    auto receiver_key = endpoint::SecretKey::generate();

    async::Watch<int> connected;
    async::Watch<std::vector<std::vector<std::uint8_t>>> arrived;
    std::mutex mu;  // serializes the receiver's appends
    int batches_seen = 0;
    // Starts one link to the service. The callbacks hold references to the watches, the mutex and
    // the counter above, so a link must be stopped before those go out of scope. The sending side
    // gets no datagram callback.
    auto link = [&](const endpoint::SecretKey& key, bool batches, bool receiving) {
      relays::Dial dial = dial_to(url);
      dial.batches = batches;
      relays::LinkCallbacks callbacks;
      callbacks.state = [&](relays::LinkState s, const std::optional<std::string>&) {
        if (s != relays::LinkState::Connected) return;
        // Both links report here. Reading the count and setting it one higher must be one step, or
        // a link could be lost from the count and the wait for two would run out.
        std::lock_guard lock(mu);
        connected.set(connected.current().first + 1);
      };
      if (receiving)
        callbacks.datagrams = [&](std::span<const relays::Datagram> list) {
          std::lock_guard lock(mu);
          if (list.size() > 1) ++batches_seen;
          // The watch holds a whole list, so a copy is extended and set again. The payload bytes
          // are copied as well, because the span is just a view handed to the callback.
          auto all = arrived.current().first;
          for (auto& d : list) {
            EXPECT_EQ(d.key, sender_key.public_key());
            all.emplace_back(d.payload.begin(), d.payload.end());
          }
          arrived.set(std::move(all));
        };
      return relays::Link::start(loop.executor(), dial, key.seed, callbacks);
    };
    auto receiver = link(receiver_key, c.receiver, true);
    auto sender = link(sender_key, c.sender, false);
    constexpr int COUNT = 200;
    auto body = [&]() -> asio::awaitable<void> {
      // Nothing is sent until both links are connected. The count and its version are read
      // together and the wait is for a change after that version, so a link that connects in
      // between is not missed.
      auto [n, version] = connected.current();
      while (n < 2) {
        auto next = co_await async::timeout(20s, connected.next(version));
        CO_ASSERT_TRUE(next && *next);
        std::tie(n, version) = **next;
      }
      for (int i = 0; i < COUNT; ++i) {
        // Sizes run from 100 to 100 + 199 * 7 = 1493 bytes and the fill byte is the index, which
        // stays below 256. Size and first byte together tell which datagram this is.
        std::vector<std::uint8_t> payload(100 + i * 7, static_cast<std::uint8_t>(i));
        sender->send(receiver_key.public_key(), payload);
      }
      auto [got, seen] = arrived.current();
      // The 20 s limit each wait for more, not the whole burst; on a timeout the message says how
      // many came.
      while (got.size() < COUNT) {
        auto next = co_await async::timeout(20s, arrived.next(seen));
        CO_ASSERT_TRUE(next && *next) << got.size() << " of " << COUNT;
        std::tie(got, seen) = **next;
      }
      // Entry i must be datagram i, so this checks the order as well as the contents.
      for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(got[i].size(), 100u + i * 7) << i;
        EXPECT_EQ(got[i].front(), static_cast<std::uint8_t>(i)) << i;
      }
      // Never a batch to a side that did not offer to read them.
      std::lock_guard lock(mu);
      // A sender with batches off is not part of this condition, as the service may still join
      // datagrams for a receiver that reads them.
      if (!c.service || !c.receiver) {
        EXPECT_EQ(batches_seen, 0);
      }
    };
    loop.run(body());
    // The links stop first, then the service they are connected to.
    sender->stop();
    receiver->stop();
    (*service)->shutdown();
  }
}

// ---------------------------------------------------------------------------
// The start in a network namespace made for it (a helper process enters the
// namespace before it does anything else; without the rights it exits with
// 77 and the test skips). The start finds the local-network address itself.

struct NamespaceStart {
  // Stays -1 when the helper could not be run or ended without an exit code.
  int code = -1;
  std::vector<std::string> lines;
  // Compares whole lines, so a line that merely contains the text does not count.
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string value(const std::string& key) const {
    for (auto& l : lines)
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    return {};
  }
};

// Runs the helper for at most 60 s and splits its output into lines. It returns a value, so it
// cannot use ASSERT; a failed run is recorded with ADD_FAILURE and the code of -1 then stops the
// caller.
NamespaceStart start_in_namespace(const fs::path& remote_dir, const char* network) {
  kestrun::ChildCommand cmd;
  cmd.program = kestrun_test::test_binary_dir() + "/tests/remote_netns_relay";
  cmd.args = {remote_dir.string(), network};
  auto out = kestrun::run_with_timeout(cmd, std::chrono::seconds(60));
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
  kestrun_test::TempDir dir;
  // Port 0 asks for a free port. The mode is Lan and not Auto, which a start without a file ends
  // up with, so a start that overwrote the mode would be noticed below.
  ASSERT_TRUE(formats::write_mode_file(formats::mode_path(dir.path()), 0, formats::Mode::Lan));
  auto lan = start_in_namespace(dir.path(), "lan");
  if (lan.code == 77) GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_EQ(lan.code, 0) << testing::PrintToString(lan.lines);
  EXPECT_TRUE(lan.has("log remote: relay up lan=true")) << testing::PrintToString(lan.lines);
  auto url = lan.value("lan");
  // Must hold before the port is cut out, as the next line counts on this exact prefix. stoi stops
  // at the slash after the digits.
  ASSERT_EQ(url.rfind("http://10.213.0.2:", 0), 0u) << url;
  auto port = std::stoi(url.substr(std::string("http://10.213.0.2:").size()));
  EXPECT_GT(port, 0);
  EXPECT_EQ(lan.value("ping"), "HTTP/1.1 200 OK");
  EXPECT_EQ(lan.value("local").rfind("http://127.0.0.1:", 0), 0u);
  // The port the system chose is written back; the mode stays.
  auto mode = formats::read_mode_file(formats::mode_path(dir.path()));
  EXPECT_EQ(mode.lan_port, port);
  EXPECT_EQ(mode.mode, formats::Mode::Lan);

  // The same folder again, now in a namespace with loopback alone. The helper prints "-" in place
  // of a local-network URL.
  auto alone = start_in_namespace(dir.path(), "loopback");
  ASSERT_EQ(alone.code, 0) << testing::PrintToString(alone.lines);
  EXPECT_TRUE(alone.has("log remote: relay up lan=false")) << testing::PrintToString(alone.lines);
  EXPECT_EQ(alone.value("lan"), "-");
  EXPECT_EQ(alone.value("local").rfind("http://127.0.0.1:", 0), 0u);
  // A start without a local-network listener leaves the saved port as it was.
  EXPECT_EQ(formats::read_mode_file(formats::mode_path(dir.path())).lan_port, port);
}

}  // namespace
