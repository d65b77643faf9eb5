// The host's relay switch against the application's relay server on
// loopback: a host reachable only through relays, phones that dial through
// them, a publication server that keeps the records it is sent, and a dead
// loopback port or a second relay server standing in for the public relays.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "peer/devices/allow.hpp"
#include "peer/host/publisher.hpp"
#include "peer/relays/server.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/host/publication_server.hpp"
#include "unit/relays/relay_fixture.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::Loop;
using tcp = asio::ip::tcp;
namespace relays = kestrun::relays;

namespace {

const std::string kTunnel = "https://a-b-c.tunnel.test/";

// The relay of each record the publication server was sent, waiting for
// `count` of them.
asio::awaitable<std::vector<std::string>> relays_published(kestrun_test::PublicationServer& server,
                                                           std::size_t count) {
  std::vector<std::string> relays;
  for (const auto& request : co_await server.wait_for(count)) {
    auto record = host::verify_record(request.body);
    relays.push_back(record ? record->relay : "bad record: " + record.error());
  }
  co_return relays;
}

// A loopback URL where nothing listens: a public relay that never answers.
std::string dead_relay_url(asio::any_io_executor ex) {
  tcp::acceptor probe(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

Timing switch_timing() {
  Timing t = fast_timing();
  t.relay_watch = 1500ms;
  return t;
}

// Endpoints here reach each other through relays only.
endpoint::EndpointOptions relays_only() {
  endpoint::EndpointOptions o;
  o.direct = false;
  return o;
}

// A phone through one relay; its dials give up after two seconds.
endpoint::Endpoint relay_phone(asio::any_io_executor ex, const endpoint::SecretKey& key,
                               const std::string& relay) {
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{relay}, std::nullopt};
  Timing t;
  t.idle_timeout = 2s;
  t.keep_alive = 500ms;
  return kestrun_test::make_endpoint(ex, {}, key, t, setting, relays_only());
}

std::vector<std::string> relay_urls_of(const endpoint::Endpoint& endpoint) {
  std::vector<std::string> urls;
  for (const auto& state : endpoint.relay_states().current().first) urls.push_back(state.url);
  return urls;
}

// Waits until `pred` holds, looking every 10 ms for at most 10 s.
template <class Pred>
asio::awaitable<bool> soon(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) co_return true;
    co_await async::sleep(10ms);
  }
  co_return pred();
}

// The next event frame, passing over answers.
asio::awaitable<formats::Evt> next_evt(Phone& phone) {
  for (;;) {
    auto frame = co_await read_frame(phone);
    if (auto* evt = std::get_if<formats::Evt>(&frame)) co_return *evt;
  }
}

// A relay server, a paired phone and a host on that relay whose public
// relays and publication server the test chooses. The host also listens on
// loopback UDP, so a phone that dials it directly keeps its connection while
// the relays move.
class HostSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { write_devices(dir_.path(), {paired(phone_.key)}); }

  asio::awaitable<void> start(std::vector<formats::RelayEntry> public_relays,
                              std::string publish_url) {
    host::NetOptions o;
    o.publish_urls = {std::move(publish_url)};
    o.public_relays = std::move(public_relays);
    auto behind =
        co_await start_behind_relay(dir_.path(), "127.0.0.2", std::move(o), switch_timing());
    relay_ = behind.relay;
    host_ = behind.started.host;
    events_ = std::move(behind.started.events);
  }

  // The phone dials the host through `relay` and opens its control stream;
  // false (with the reason recorded) when it cannot.
  asio::awaitable<bool> connect_through(const std::string& relay) {
    auto ex = co_await asio::this_coro::executor;
    phone_.endpoint = relay_phone(ex, phone_.key, relay);
    auto c = co_await phone_.endpoint.connect_relay(relay, host_->endpoint.public_key(),
                                                    formats::REMOTE_ALPN);
    if (!c) {
      ADD_FAILURE() << "dial through " << relay << ": " << c.error();
      co_return false;
    }
    phone_.connection = std::move(*c);
    auto s = co_await phone_.connection.open_bi();
    if (!s) {
      ADD_FAILURE() << "open: " << s.error();
      co_return false;
    }
    phone_.control = std::move(*s);
    co_await send_frame(phone_, request(1, "status"));
    co_return co_await soon([&] { return !host::connection_keys(*host_).empty(); });
  }

  // Everything on the test's loop goes before the loop does.
  asio::awaitable<void> finish() {
    if (phone_.endpoint) co_await phone_.endpoint.close();
    phone_.control.reset();
    phone_.connection = {};
    phone_.endpoint = {};
    co_await host::shutdown(host_);
    host_.reset();
    events_ = {};
    relay_ = {};
  }

  kestrun_test::TempDir dir_;
  Phone phone_;
  relays::RelayServer relay_;
  std::shared_ptr<host::Host> host_;
  async::Receiver<host::HostEvent> events_;
};

// Tunnel up: phones are told the new URLs once, the URL is published every
// time.
TEST_F(HostSwitchTest, TunnelUpTellsPhonesOnceAndPublishesEveryTime) {
  Loop loop;
  kestrun_test::PublicationServer records(loop.executor());
  loop.run([&]() -> asio::awaitable<void> {
    co_await start(std::vector<formats::RelayEntry>(), records.url());
    const bool connected = co_await connect_through(relay_.local_url());
    CO_ASSERT_TRUE(connected);
    const std::string lan = *relay_.lan_url();

    co_await host::switch_relays(host_, kTunnel);
    auto changed = co_await next_evt(phone_);
    EXPECT_EQ(changed.event, "net.changed");
    EXPECT_EQ(changed.data.dump(),
              R"({"mode":"auto","restart":false,"urls":[")" + lan + R"(",")" + kTunnel + R"("]})");
    auto first_records = co_await relays_published(records, 1);
    EXPECT_EQ(first_records, std::vector<std::string>{kTunnel});

    // The same URL again: published again, nothing for the phones.
    co_await host::switch_relays(host_, kTunnel);
    auto both_records = co_await relays_published(records, 2);
    EXPECT_EQ(both_records, (std::vector<std::string>{kTunnel, kTunnel}));
    host::broadcast_event(*host_, std::nullopt, "probe", nullptr);
    auto probe = co_await next_evt(phone_);
    EXPECT_EQ(probe.event, "probe");
    EXPECT_EQ(host::relay_urls(*host_->net), (std::vector<std::string>{lan, kTunnel}));
    co_await finish();
  }());
}

// Tunnel gone with no public relay answering leaves the endpoint on the
// public relays without a home; a tunnel coming back must bring it home to
// the local relay, or phones following the tunnel find nobody there.
TEST_F(HostSwitchTest, PublicWithoutHomeThenTunnelUpReturnsToTheLocalRelay) {
  Loop loop;
  kestrun_test::PublicationServer records(loop.executor());
  loop.run([&]() -> asio::awaitable<void> {
    const auto dead = dead_relay_url(co_await asio::this_coro::executor);
    // Built before the await: GCC 12 destroys braced temporaries inside a
    // co_await expression twice.
    std::vector<formats::RelayEntry> publics{formats::RelayEntry{dead, std::nullopt, std::nullopt}};
    co_await start(std::move(publics), records.url());
    const std::string lan = *relay_.lan_url();

    co_await host::switch_relays(host_, std::nullopt);
    EXPECT_EQ(relay_urls_of(host_->endpoint), std::vector<std::string>{dead});
    EXPECT_EQ(host::relay_urls(*host_->net), std::vector<std::string>{lan});
    EXPECT_EQ(host_->net->publishers.at(0).running->progress().current().first.attempts, 0u);
    {
      // Through the local-network listener (the tunnel's stand-in) nobody answers.
      auto lost = relay_phone(co_await asio::this_coro::executor, phone_.key, lan);
      auto c = co_await lost.connect_relay(lan, host_->endpoint.public_key(), formats::REMOTE_ALPN);
      EXPECT_FALSE(c);
      co_await lost.close();
    }

    co_await host::switch_relays(host_, lan);
    EXPECT_EQ(relay_urls_of(host_->endpoint), std::vector<std::string>{relay_.local_url()});
    auto lan_records = co_await relays_published(records, 1);
    EXPECT_EQ(lan_records, std::vector<std::string>{lan});
    EXPECT_TRUE(co_await connect_through(lan));
    EXPECT_EQ(host::relay_urls(*host_->net), (std::vector<std::string>{lan, lan}));
    co_await finish();
  }());
}

// Tunnel gone with a public relay that answers: the endpoint settles on it,
// publishes it and the phones hear of it; a tunnel brings it back home.
TEST_F(HostSwitchTest, PublicRelayBecomesHomeUntilTheTunnelReturns) {
  Loop loop;
  kestrun_test::PublicationServer records(loop.executor());
  kestrun_test::TempDir public_dir;
  auto public_started = relays::start_relay_server(
      loop.executor(), kestrun_test::loopback_relay_options(public_dir.path(), "127.0.0.3"));
  ASSERT_TRUE(public_started) << public_started.error();
  auto public_relay = public_started->first;
  const std::string home = public_relay.local_url();
  loop.run([&]() -> asio::awaitable<void> {
    std::vector<formats::RelayEntry> publics{formats::RelayEntry{home, std::nullopt, std::nullopt}};
    co_await start(std::move(publics), records.url());
    kestrun::devices::add_key(*public_started->second, host_->endpoint.public_key());
    co_await connect_phone(phone_, *host_, "status");
    const bool registered = co_await soon([&] { return !host::connection_keys(*host_).empty(); });
    CO_ASSERT_TRUE(registered);
    const std::string lan = *relay_.lan_url();

    co_await host::switch_relays(host_, std::nullopt);
    EXPECT_EQ(relay_urls_of(host_->endpoint), std::vector<std::string>{home});
    auto changed = co_await next_evt(phone_);
    EXPECT_EQ(changed.data.dump(),
              R"({"mode":"auto","restart":false,"urls":[")" + lan + R"(",")" + home + R"("]})");
    auto home_records = co_await relays_published(records, 1);
    EXPECT_EQ(home_records, std::vector<std::string>{home});

    co_await host::switch_relays(host_, kTunnel);
    EXPECT_EQ(relay_urls_of(host_->endpoint), std::vector<std::string>{relay_.local_url()});
    auto back = co_await next_evt(phone_);
    EXPECT_EQ(back.data["urls"], nlohmann::json({lan, kTunnel}));
    co_await finish();
  }());
}

// Without network details (the user's own relay server) nothing moves.
TEST(HostSwitch, WithoutNetworkDetailsNothingHappens) {
  Loop loop;
  kestrun_test::TempDir dir;
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path());
    co_await host::switch_relays(started.host, kTunnel);
    EXPECT_FALSE(started.host->net);
    EXPECT_TRUE(relay_urls_of(started.host->endpoint).empty());
    co_await host::shutdown(started.host);
  }());
}

}  // namespace
