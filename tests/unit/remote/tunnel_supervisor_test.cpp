// The tunnel's supervisor: on its own with a hand-fed event queue (grace
// time, the host told of the tunnel, the report of refused requests), and
// inside remote control in mode "auto" with the stand-in tunnel program
// (tests/fixtures/fake-tunnel), a phone on loopback and shortened waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "core/files/digest.hpp"
#include "core/log/log.hpp"
#include "peer/formats/settings.hpp"
#include "peer/relays/server.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/tunnel.hpp"
#include "src/remote/tunnel_supervisor.hpp"
#include "tests/unit/commands/harness.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/support/recorded_events.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::Loop;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
namespace remote = kestrun::remote;
namespace tunnel = kestrun::remote::tunnel;
namespace relays = kestrun::relays;
namespace logs = kestrun::log;
using remote::TunnelEvent;

namespace {

// Records the events sent to the window.
using SupervisorEvents = kestrun_test::RecordedEvents;

// The payloads of "remote:tunnel" once `pred` holds for them, within 20 s.
template <class Pred>
std::vector<json> tunnel_states_when(SupervisorEvents& events, Pred pred) {
  std::vector<json> states;
  events.payloads_when(
      "remote:tunnel",
      [&](const std::vector<nlohmann::ordered_json>& all) {
        states.assign(all.begin(), all.end());
        return pred(states);
      },
      std::chrono::seconds(20));
  return states;
}
// Waits for a "remote:tunnel" with this state word; its payload or null.
json wait_state(SupervisorEvents& events, const std::string& word) {
  json found;
  tunnel_states_when(events, [&](const std::vector<json>& states) {
    for (const auto& s : states)
      if (s["state"] == word) found = s;
    return !found.is_null();
  });
  return found;
}

json state(const char* word, json host, json error, bool expired = false) {
  return json{{"state", word}, {"host", host}, {"error", error}, {"expired", expired}};
}

// The records of app.log with this message.
std::vector<json> log_records(const fs::path& dir, const std::string& message) {
  EXPECT_TRUE(logs::flush_wait(std::chrono::seconds(5)));
  std::vector<json> found;
  std::ifstream in(dir / "app.log");
  for (std::string line; std::getline(in, line);) {
    auto record = json::parse(line, nullptr, false);
    if (record.is_object() && record["message"] == message) found.push_back(record);
  }
  return found;
}

// A refused client that came through the tunnel from `ip`.
void refuse(relays::RelayServer& server, const std::string& ip) {
  relays::ClientRequest request;
  request.key.fill(0x5a);
  request.headers = {{"cf-connecting-ip", ip}};
  EXPECT_FALSE(relays::admit(*server.gate(), request));
}

std::uint64_t pending_denials(relays::RelayServer& server) {
  std::lock_guard lock(server.gate()->denials_mu);
  return server.gate()->denials.count;
}

// The supervisor over a host of its own, with shortened grace and report times.
class TunnelSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = logs::LogSink::open(logs_.path());
    ASSERT_TRUE(sink);
    logs::testing::replace_sink(std::move(*sink));
    timing_.tunnel_grace = 300ms;
    timing_.tunnel_report = 100ms;
  }
  void TearDown() override { logs::testing::replace_sink(nullptr); }

  asio::awaitable<void> start(std::optional<remote::TunnelEvents> tunnel) {
    auto ex = co_await asio::this_coro::executor;
    host::NetOptions net;
    auto behind =
        co_await start_behind_relay(dir_.path(), "127.0.0.5", std::move(net), fast_timing());
    relay_ = behind.relay;
    host_ = behind.started.host;
    supervisor_ = async::spawn(
        ex, remote::supervise_tunnel(remote_, events_, host_, relay_, std::move(tunnel), timing_));
  }

  asio::awaitable<void> finish() {
    supervisor_.abort();
    co_await supervisor_.join();
    supervisor_ = {};
    co_await host::shutdown(host_);
    host_.reset();
    relay_ = {};
  }

  kestrun_test::TempDir dir_;
  TempDir logs_;
  remote::Remote remote_;
  std::shared_ptr<SupervisorEvents> events_ = std::make_shared<SupervisorEvents>();
  Timing timing_ = fast_timing();
  relays::RelayServer relay_;
  std::shared_ptr<host::Host> host_;
  async::Task<void> supervisor_;
};

// Once a period the refusals are taken: a period with some gives one record
// with their count and addresses, a period with none gives nothing.
TEST_F(TunnelSupervisorTest, EachPeriodReportsTheRefusalsItFound) {
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    co_await start(std::nullopt);  // mode "lan": no tunnel
    refuse(relay_, "127.0.0.7");
    refuse(relay_, "127.0.0.8");
    refuse(relay_, "127.0.0.7");
    const bool taken = co_await async::timeout(10s, [&]() -> asio::awaitable<void> {
                         while (pending_denials(relay_) != 0) co_await async::sleep(10ms);
                       }()) != std::nullopt;
    CO_ASSERT_TRUE(taken);
    // A few empty periods, then one more refusal.
    co_await async::sleep(4 * timing_.tunnel_report);
    refuse(relay_, "127.0.0.9");
    const bool taken_again = co_await async::timeout(10s, [&]() -> asio::awaitable<void> {
                               while (pending_denials(relay_) != 0) co_await async::sleep(10ms);
                             }()) != std::nullopt;
    CO_ASSERT_TRUE(taken_again);
    co_await finish();
  }());
  auto records = log_records(logs_.path(), "remote.denied");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["area"], "remote");
  EXPECT_EQ(records[0]["count"], 3);
  EXPECT_EQ(records[0]["ips"], json({"127.0.0.7", "127.0.0.8"}));
  EXPECT_EQ(records[1]["count"], 1);
  EXPECT_EQ(records[1]["ips"], json({"127.0.0.9"}));
  // Without a tunnel the supervisor never touches the tunnel state.
  EXPECT_EQ(remote_.tunnel_state_copy(), remote::TunnelState{});
}

// No address within the grace time: the host is told there is no tunnel and
// the state falls back to "reserve"; an address brings it up and to the
// host; a final failure falls back at once, keeping its reason.
TEST_F(TunnelSupervisorTest, GraceTimeAddressAndFallBack) {
  Loop loop;
  auto [sender, receiver] = async::make_unbounded<TunnelEvent>();
  loop.run([&]() -> asio::awaitable<void> {
    co_await start(std::move(receiver));
    const std::string lan = *relay_.lan_url();
    auto reserve = wait_state(*events_, "reserve");
    EXPECT_EQ(reserve, state("reserve", nullptr, nullptr));

    (void)sender.try_send(TunnelEvent::up("not an address"));
    (void)sender.try_send(TunnelEvent::up("https://x-y.tunnel.test"));
    auto up = wait_state(*events_, "up");
    EXPECT_EQ(up, state("up", "x-y.tunnel.test", nullptr));
    EXPECT_EQ(host::relay_urls(*host_->net),
              (std::vector<std::string>{lan, "https://x-y.tunnel.test/"}));

    (void)sender.try_send(TunnelEvent::failed("o túnel fechou: boom", false, false));
    auto states =
        tunnel_states_when(*events_, [](const std::vector<json>& s) { return s.size() >= 4; });
    CO_ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[2], state("starting", nullptr, "o túnel fechou: boom"));
    EXPECT_EQ(states[3], state("reserve", nullptr, "o túnel fechou: boom"));
    EXPECT_EQ(host::relay_urls(*host_->net), std::vector<std::string>{lan});
    co_await finish();
  }());
  // The unparsable address changed nothing: reserve, up, starting, reserve.
  EXPECT_EQ(tunnel_states_when(*events_, [](const auto&) { return true; }).size(), 4u);
}

// Remote control in mode "auto", with the stand-in tunnel program installed
// and pinned, its address check held until a phone is connected.
class AutoModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("KESTRUN_CONFIG_DIR", home_.path().string());
    fs::create_directories(remote_dir());
    ASSERT_TRUE(formats::write_mode_file(formats::mode_path(remote_dir()), 0, formats::Mode::Auto));
    kestrun_test::write_file(home_.path() / "hostname", "mesa\n");

    const auto source =
        kestrun_test::read_file(kestrun_test::test_source_dir() + "/tests/fixtures/fake-tunnel");
    ASSERT_FALSE(source.empty());
    fs::create_directories(bin());
    fs::permissions(bin(), fs::perms::owner_all);
    kestrun_test::write_file(bin() / "cloudflared", source);
    fs::permissions(bin() / "cloudflared", fs::perms::owner_all);

    states_ = std::make_shared<kestrun::shell::StateRegistry>();
    kestrun::commands::register_managed_states(*states_);
    auto& options = *remote().options;
    options.hostname_file = home_.path() / "hostname";
    options.find_lan_ip = [](std::uint16_t port) {
      return std::optional(tcp::endpoint(asio::ip::make_address("127.0.0.6"), port));
    };
    options.host.timing = fast_timing();
    auto& worker = options.tunnel;
    worker.pin = kestrun::setup::TunnelProgramPin{};
    worker.pin->release_base = "https://releases.kestrun.test/download";
    worker.pin->version = "1.0";
    worker.pin->asset = "fake-tunnel";
    worker.pin->size = source.size();
    worker.pin->sha256 = kestrun::sha256_hex(std::string_view(source));
    worker.pin->label = "o cloudflared";
    worker.settings.domain = "tunnel.test";
    worker.settings.resolver = "https://dns.invalid";
    worker.timing.check_interval = 10ms;
    worker.timing.stop_look = 5ms;
    worker.timing.backoff_unit = 1ms;
    worker.check = [gate = check_gate_.get_future().share()](const std::string&) {
      gate.wait_for(std::chrono::seconds(20));
      return tunnel::AddressCheck{tunnel::AddressCheck::Outcome::Ok, ""};
    };
    dispatcher_ = kestrun::commands::Dispatcher::with_all_commands(
        kestrun::commands::make_context(states_, events_));
  }
  void TearDown() override {
    release_check();
    (void)kestrun_test::invoke_json(*dispatcher_, "remote_enable", R"({"enabled":false})");
  }

  void release_check() {
    if (!released_) check_gate_.set_value();
    released_ = true;
  }
  fs::path remote_dir() const { return home_.path() / "remote"; }
  fs::path bin() const { return home_.path() / "bin"; }
  remote::Remote& remote() { return states_->state<remote::Remote>(); }
  void enable(bool on) {
    auto a = kestrun_test::invoke_json(*dispatcher_, "remote_enable",
                                       on ? R"({"enabled":true})" : R"({"enabled":false})");
    EXPECT_TRUE(a.ok) << a.text;
  }

  TempDir home_;
  ScopedEnv env_;
  std::promise<void> check_gate_;
  bool released_ = false;
  std::shared_ptr<SupervisorEvents> events_ = std::make_shared<SupervisorEvents>();
  std::shared_ptr<kestrun::shell::StateRegistry> states_;
  std::shared_ptr<kestrun::commands::Dispatcher> dispatcher_;
};

TEST_F(AutoModeTest, TunnelUpReachesThePhoneAndTurningOffEndsTheProgram) {
  Loop loop;
  Phone phone;
  write_devices(remote_dir(), {paired(phone.key)});
  enable(true);
  EXPECT_EQ(wait_state(*events_, "starting"), state("starting", nullptr, nullptr));
  std::shared_ptr<host::Host> h = remote().host ? remote().host->host : nullptr;
  ASSERT_TRUE(h);
  const std::string lan = *h->net->lan_relay;

  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(phone, *h, "status");
    for (int i = 0; i < 1000 && host::connection_keys(*h).empty(); ++i) co_await async::sleep(10ms);
    CO_ASSERT_FALSE(host::connection_keys(*h).empty());
    release_check();
    for (;;) {
      auto frame = co_await read_frame(phone);
      auto* evt = std::get_if<formats::Evt>(&frame);
      if (!evt) continue;  // the unanswered request's answer
      EXPECT_EQ(evt->event, "net.changed");
      EXPECT_EQ(evt->data.dump(), R"({"mode":"auto","restart":false,"urls":[")" + lan +
                                      R"(","https://a-b-c.tunnel.test/"]})");
      break;
    }
    co_await phone.endpoint.close();
  }());
  EXPECT_EQ(wait_state(*events_, "up"), state("up", "a-b-c.tunnel.test", nullptr));

  const auto pid_text = kestrun_test::read_file(bin() / "pid.1");
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(fs::exists(bin() / "cloudflared.pid"));
  enable(false);
  EXPECT_NE(::kill(pid, 0), 0) << "the tunnel program outlived remote control";
  EXPECT_FALSE(fs::exists(bin() / "cloudflared.pid"));
  EXPECT_EQ(remote().tunnel_state_copy().state, "off");
  EXPECT_FALSE(remote().tunnel);
  EXPECT_EQ(kestrun_test::read_file(bin() / "runs"), "1\n");
}

// In mode "lan" no tunnel program starts; the state is "off".
TEST_F(AutoModeTest, LanModeStartsNoTunnel) {
  ASSERT_TRUE(formats::write_mode_file(formats::mode_path(remote_dir()), 0, formats::Mode::Lan));
  enable(true);
  EXPECT_EQ(wait_state(*events_, "off"), state("off", nullptr, nullptr));
  EXPECT_FALSE(remote().tunnel);
  EXPECT_TRUE(remote().host && remote().host->supervisor);
  EXPECT_FALSE(fs::exists(bin() / "runs"));
  EXPECT_FALSE(fs::exists(bin() / "cloudflared.pid"));
}

}  // namespace
