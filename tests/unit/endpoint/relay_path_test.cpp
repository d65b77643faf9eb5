// The endpoint through a relay: endpoints that reach each other only through
// the application's relay server, and the relay test against the standalone
// relay program. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process/child.hpp"
#include "peer/async/async.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/endpoint/relay_check.hpp"
#include "peer/formats/constants.hpp"
#include "peer/relays/server.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/relays/relay_fixture.hpp"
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
using tcp = asio::ip::tcp;

namespace {

const std::string TOKEN(64, 'a');

// ---------------------------------------------------------------------------
// Endpoints through a relay.

// An endpoint without UDP sockets whose only relay is `url`.
endpoint::Endpoint relay_only_endpoint(Loop& loop, const std::string& url,
                                       std::vector<std::string> protocols,
                                       const endpoint::SecretKey& key) {
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{url}, std::nullopt};
  endpoint::EndpointOptions options;
  options.direct = false;
  return kestrun_test::make_endpoint(loop.executor(), std::move(protocols), key, {}, setting,
                                     options);
}

// Waits until the endpoint's only relay reaches `kind`.
asio::awaitable<bool> relay_reaches(endpoint::Endpoint& e, endpoint::RelayState::Kind kind) {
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
  co_return found&&* found;
}

TEST(RelayPath, EndpointsWithoutDirectUdpMeetThroughTheRelay) {
  kestrun_test::TempDir dir;
  Loop loop;
  auto started = relays::start_relay_server(
      loop.executor(), kestrun_test::loopback_relay_options(dir.path(), nullptr));
  ASSERT_TRUE(started) << started.error();
  auto [server, allow] = *started;
  auto host_key = endpoint::SecretKey::generate();
  auto phone_key = endpoint::SecretKey::generate();
  devices::add_key(*allow, host_key.public_key());
  devices::add_key(*allow, phone_key.public_key());
  const std::string remote(REMOTE_ALPN);
  auto host = relay_only_endpoint(loop, server.local_url(), {remote}, host_key);
  auto phone = relay_only_endpoint(loop, server.local_url(), {}, phone_key);
  EXPECT_TRUE(host.local_addresses().empty());

  auto body = [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await relay_reaches(host, endpoint::RelayState::Kind::Connected));
    auto addresses = host.addresses().current().first;
    EXPECT_EQ(addresses, std::vector<std::string>{server.local_url()});
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await kestrun_test::connect_pair(
        host, phone.connect_relay(server.local_url(), host_key.public_key(), remote));
    EXPECT_EQ(p.server.remote_key(), phone_key.public_key());
    EXPECT_EQ(endpoint::path_kind(p.client), "relay");
    EXPECT_EQ(endpoint::path_kind(p.server), "relay");
    EXPECT_EQ(p.client.selected_path()->relay_url, server.local_url());

    // The largest frame crosses whole, and a frame after it.
    auto opened = co_await p.client.open_bi();
    CO_ASSERT_TRUE(opened);
    auto big = std::string(MAX_FRAME, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    auto sending = async::spawn(ex, [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> head{0x02, 0x00, 0x00, 0x00};
      auto w = co_await opened->send.write_all(head);
      if (!w) co_return false;
      auto b = co_await opened->send.write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
      co_return static_cast<bool>(b);
    }());
    auto incoming = co_await p.server.accept_bi();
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
  kestrun_test::TempDir dir;
  Loop loop;
  auto started = relays::start_relay_server(
      loop.executor(), kestrun_test::loopback_relay_options(dir.path(), nullptr));
  ASSERT_TRUE(started) << started.error();
  auto [server, allow] = *started;
  auto phone_key = endpoint::SecretKey::generate();
  devices::add_key(*allow, phone_key.public_key());
  auto phone = relay_only_endpoint(loop, server.local_url(), {}, phone_key);
  auto body = [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await relay_reaches(phone, endpoint::RelayState::Kind::Connected));
    EXPECT_EQ(server.service()->clients_of(phone_key.public_key()), 1u);
    devices::remove_key(*allow, phone_key.public_key());
    // Cut, then refused on its next try: the link ends with the refusal.
    CO_ASSERT_TRUE(co_await relay_reaches(phone, endpoint::RelayState::Kind::Ended));
    EXPECT_EQ(server.service()->clients_of(phone_key.public_key()), 0u);
    auto states = phone.relay_states().current().first;
    EXPECT_NE(states[0].error.value_or("").find("refused"), std::string::npos);
    co_await phone.close();
  };
  loop.run(body());
}

// ---------------------------------------------------------------------------
// The relay test against the standalone relay program.

// The standalone relay program, addressed over http.
struct RelayDaemon : kestrun_test::RelayDaemon {
  explicit RelayDaemon(const std::string& token, const std::vector<std::string>& tls = {})
      : kestrun_test::RelayDaemon(token, tls), url("http://" + address + "/") {}
  std::string url;
};

TEST(RelayCheck, AgainstTheStandaloneRelay) {
  RelayDaemon daemon(TOKEN);
  ASSERT_NE(daemon.url.find("127.0.0.1:"), std::string::npos) << daemon.url;
  // A port that accepts connections and never answers.
  Loop loop;
  tcp::acceptor silent(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto timing = Timing{}.scaled(0.2);
  using Kind = endpoint::RelayTestError::Kind;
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
    auto r = loop.run(endpoint::test_relay(formats::RelaySetting::Server{c.url, c.token}, timing));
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
  kestrun_test::TempDir dir;
  auto cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  kestrun::ChildCommand make{
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost"}};
  make.stdout_mode = make.stderr_mode = kestrun::ChildStdio::Null;
  auto made = kestrun::run_with_timeout(make, std::chrono::seconds(30));
  if (!made || !fs::exists(cert)) GTEST_SKIP() << "openssl could not make a certificate";
  RelayDaemon daemon(TOKEN, {cert, key});
  auto port = daemon.address.substr(daemon.address.rfind(':') + 1);
  Loop loop;
  auto timing = Timing{}.scaled(0.2);
  endpoint::EndpointOptions trusted;
  trusted.relay_ca_file = cert;
  using Kind = endpoint::RelayTestError::Kind;
  struct Case {
    const char* name;
    std::string url;
    endpoint::EndpointOptions options;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"trusted and named", "https://localhost:" + port + "/", trusted, std::nullopt},
      {"another host name", "https://127.0.0.1:" + port + "/", trusted, Kind::NoResponse},
      {"not trusted", "https://localhost:" + port + "/", {}, Kind::NoResponse},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loop.run(
        endpoint::test_relay(formats::RelaySetting::Server{c.url, TOKEN}, timing, c.options));
    if (!c.error)
      EXPECT_TRUE(r) << r.error().text;
    else
      EXPECT_TRUE(!r && r.error().kind == *c.error);
  }
}

}  // namespace
