// Changing the mode and the user's own relay server through the commands, as
// the interface does it: a private home folder, the application's own relay
// server on loopback, the standalone relay program over https with a
// certificate made for the test, and phones as in-process endpoints.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "core/files/file_read.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "peer/formats/settings.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/setup_change.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/relays/relay_fixture.hpp"
#include "unit/remote/remote_home.hpp"
#include "unit/support/recorded_events.hpp"
#include "unit/support/test_dirs.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::invoke_json;
using kestrun_test::Loop;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using ordered_json = nlohmann::ordered_json;
namespace remote = kestrun::remote;
namespace logs = kestrun::log;
using Names = std::vector<std::string>;

namespace {

const std::string kRelayToken(64, 'a');

// The standalone relay program over https, with a certificate for "localhost"
// that the test trusts as its own authority.
struct HttpsRelayDaemon {
  explicit HttpsRelayDaemon(const fs::path& folder) {
    cert = (folder / "relay-cert.pem").string();
    const auto key = (folder / "relay-key.pem").string();
    kestrun::ChildCommand make{
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost"}};
    make.stdout_mode = make.stderr_mode = kestrun::ChildStdio::Null;
    auto made = kestrun::run_with_timeout(make, std::chrono::seconds(30));
    if (!made || !fs::exists(cert)) return;
    daemon.emplace(kRelayToken, std::vector<std::string>{cert, key});
    if (!daemon->port().empty()) url = "https://localhost:" + daemon->port() + "/";
  }
  std::optional<kestrun_test::RelayDaemon> daemon;
  std::string cert;
  std::string url;  // empty when the daemon did not start
};

// One log record per message of area "remote", the last of each kept.
struct RemoteRecords {
  std::map<std::string, ordered_json> by_message;
  std::size_t count(const std::string& message) const { return by_message.count(message); }
};

// The move wait and the relay test shortened, and the log kept in the home
// folder.
class SetupChangeTest : public kestrun_test::remote_home::RemoteHomeTest {
 protected:
  void SetUp() override {
    RemoteHomeTest::SetUp();
    if (HasFatalFailure()) return;
    auto& timing = remote().options->host.timing;
    timing.move_wait = 2s;
    timing.relay_test = 2s;
    auto sink = logs::LogSink::open(home_.path() / "logs");
    ASSERT_TRUE(sink);
    logs::testing::replace_sink(std::move(*sink));
  }
  void TearDown() override {
    RemoteHomeTest::TearDown();
    logs::testing::replace_sink(nullptr);
  }

  fs::path mode_json() const { return formats::mode_path(remote_dir()); }
  fs::path relay_json() const { return formats::relay_path(remote_dir()); }
  // Arguments as JSON values.
  kestrun_test::Answer call(const std::string& name,
                            const ordered_json& args = ordered_json::object()) {
    return RemoteHomeTest::call(name, args.dump());
  }
  ordered_json call_ok(const std::string& name, const ordered_json& args = ordered_json::object()) {
    return RemoteHomeTest::call_ok(name, args.dump());
  }
  // The whole log so far, and its remote records.
  std::string log_text() {
    EXPECT_TRUE(logs::flush_wait(std::chrono::seconds(5)));
    return kestrun::read_whole_file(home_.path() / "logs" / "app.log").value_or("");
  }
  RemoteRecords records() {
    RemoteRecords r;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      auto record = ordered_json::parse(line);
      if (record["area"] == "remote") r.by_message[record["message"].get<std::string>()] = record;
    }
    return r;
  }
  // Trusts the daemon's certificate for the relay test and the host.
  void trust(const HttpsRelayDaemon& daemon) {
    remote().options->host.endpoint.relay_ca_file = daemon.cert;
  }
};

// Reads the phone's frames until the event `name`; then closes the connection
// with `code`, when given. The event's data, or null when the stream ended
// first.
asio::awaitable<nlohmann::json> close_on_event(Phone& phone, std::string name,
                                               std::optional<std::uint64_t> code) {
  for (;;) {
    auto frame = co_await async::timeout(10s, formats::read_frame(phone.control->recv));
    if (!frame || !*frame || !**frame) co_return nullptr;
    auto& f = ***frame;
    if (auto* evt = std::get_if<formats::Evt>(&f); evt && evt->event == name) {
      if (code) phone.connection.close(*code, "move");
      co_return evt->data;
    }
  }
}

// Reads the phone's frames until the event `name`; then, when `move`, closes
// the connection as a phone that follows does. The event's data, or null when
// the stream ended first.
asio::awaitable<nlohmann::json> follow_event(Phone& phone, std::string name, bool move) {
  co_return co_await close_on_event(phone, std::move(name),
                                    move ? std::optional(remote::kMovedCode) : std::nullopt);
}

TEST_F(SetupChangeTest, UnknownModesAreRefusedAndNothingIsWritten) {
  const std::string before = kestrun::read_whole_file(mode_json()).value();
  for (const char* mode : {"LAN", " lan", "", "auto "}) {
    auto a = call("remote_mode_set", {{"mode", mode}});
    EXPECT_FALSE(a.ok) << mode;
    EXPECT_EQ(a.text, std::string("modo desconhecido: ") + mode);
  }
  EXPECT_EQ(kestrun::read_whole_file(mode_json()).value(), before);
  EXPECT_FALSE(fs::exists(relay_json()));
  EXPECT_FALSE(fs::exists(remote_dir() / "enabled"));
}

// A malformed mode.json reads as "auto": asking for "auto" leaves it as it
// is, asking for "lan" replaces it with the system's port choice.
TEST_F(SetupChangeTest, AMalformedModeFileIsReplacedOnlyByAChange) {
  const std::string damaged = R"({"mode": "lan", "lanPort": "x"})";
  std::ofstream(mode_json(), std::ios::trunc) << damaged;
  auto same = call_ok("remote_mode_set", {{"mode", "auto"}});
  EXPECT_EQ(same["view"]["mode"], "auto");
  EXPECT_EQ(kestrun::read_whole_file(mode_json()).value(), damaged);
  auto changed = call_ok("remote_mode_set", {{"mode", "lan"}});
  EXPECT_EQ(changed["view"]["mode"], "lan");
  EXPECT_EQ(formats::read_mode_file(mode_json()), (formats::ModeFile{formats::Mode::Lan, 0}));
}

// The mode already set: nothing written, nothing restarted, nothing logged.
TEST_F(SetupChangeTest, TheSameModeChangesNothing) {
  call_ok("remote_enable", {{"enabled", true}});
  auto running = running_host();
  ASSERT_TRUE(running);
  struct stat before {};
  ASSERT_EQ(::stat(mode_json().c_str(), &before), 0);
  auto answer = call_ok("remote_mode_set", {{"mode", "lan"}});
  EXPECT_EQ(answer["pairAgain"], ordered_json::array());
  EXPECT_EQ(running_host(), running);
  struct stat after {};
  ASSERT_EQ(::stat(mode_json().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(records().count("remote.mode"), 0u);
}

// Enabled but not running (its start failed): the same mode starts it again.
TEST_F(SetupChangeTest, TheSameModeRestartsARemoteControlThatShouldRun) {
  ASSERT_TRUE(remote::set_enabled(true));
  ASSERT_FALSE(running_host());
  auto answer = call_ok("remote_mode_set", {{"mode", "lan"}});
  EXPECT_EQ(answer["status"]["running"], true);
  EXPECT_EQ(answer["pairAgain"], ordered_json::array());
  EXPECT_TRUE(running_host());
  EXPECT_EQ(records().count("remote.mode"), 1u);
}

// lan -> auto with a phone that stays, then auto -> lan with a phone that
// moves: both restart, tell the phone the relay server's local-network URL
// and never ask anyone to pair again.
TEST_F(SetupChangeTest, ChangingTheModeRestartsAndTellsThePhones) {
  Loop loop;
  Phone stays, moves;
  write_devices(remote_dir(), {paired(stays.key, "Moto"), paired(moves.key, "Pixel")});
  call_ok("remote_enable", {{"enabled", true}});
  auto first = running_host();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->net && first->net->lan_relay);
  const std::string lan_url = *first->net->lan_relay;
  EXPECT_EQ(lan_url.find("http://127.0.0.2:"), 0u) << lan_url;

  struct Step {
    const char* mode;
    Phone* phone;
    bool move;
    std::size_t moved;
  } steps[] = {{"auto", &stays, false, 0}, {"lan", &moves, true, 1}};
  std::size_t requests = 0;
  for (auto& step : steps) {
    SCOPED_TRACE(step.mode);
    auto before = running_host();
    ASSERT_TRUE(before);
    loop.run(connect_phone(*step.phone, *before, "hello"));
    ASSERT_TRUE(events_->wait("remote:request", requests++));
    auto told = asio::co_spawn(loop.executor(), follow_event(*step.phone, "net.changed", step.move),
                               asio::use_future);
    auto answer = call_ok("remote_mode_set", {{"mode", step.mode}});
    auto data = told.get();
    EXPECT_EQ(data, (nlohmann::json{{"mode", step.mode},
                                    {"restart", true},
                                    {"urls", nlohmann::json::array({lan_url})}}));
    EXPECT_EQ(answer["pairAgain"], ordered_json::array());
    EXPECT_EQ(answer["view"]["mode"], step.mode);
    EXPECT_EQ(answer["view"]["ownServer"], false);
    EXPECT_EQ(answer["status"]["running"], true);
    EXPECT_NE(running_host(), before);
    // The relay server was handed over: same local-network URL.
    ASSERT_TRUE(running_host()->net);
    EXPECT_EQ(running_host()->net->lan_relay, lan_url);
    auto closed = loop.run(wait_closed(step.phone->connection));
    if (step.move) {
      EXPECT_EQ(closed.kind, endpoint::CloseState::Kind::ClosedByUs);
    } else {
      EXPECT_EQ(closed, closed_by_peer(0, "shutdown"));
    }
    auto record = records().by_message["remote.mode"];
    EXPECT_EQ(record["mode"], step.mode);
    EXPECT_EQ(record["moved"], step.moved);
    EXPECT_EQ(record["pairAgain"], 0);
    loop.run(step.phone->endpoint.close());
  }
  EXPECT_EQ(formats::read_mode_file(mode_json()).mode, formats::Mode::Lan);
}

// The user's relay server while two phones are connected: the one that
// closes with 308 moved, the other must pair again and is shut out with the
// old host. Setting the mode then only rewrites mode.json; clearing twice
// restarts once.
TEST_F(SetupChangeTest, OwnRelayServerWithTwoPhones) {
  HttpsRelayDaemon daemon(home_.path());
  if (daemon.url.empty()) GTEST_SKIP() << "no https relay could be started here";
  trust(daemon);
  Loop loop;
  Phone moves, stays;
  write_devices(remote_dir(), {paired(stays.key, "Moto"), paired(moves.key, "Pixel")});
  call_ok("remote_enable", {{"enabled", true}});
  auto old_host = running_host();
  ASSERT_TRUE(old_host);
  loop.run(connect_phone(moves, *old_host, "hello"));
  loop.run(connect_phone(stays, *old_host, "hello"));
  ASSERT_TRUE(events_->wait("remote:request", 1));

  auto moved =
      asio::co_spawn(loop.executor(), follow_event(moves, "relay.changed", true), asio::use_future);
  auto told = asio::co_spawn(loop.executor(), follow_event(stays, "relay.changed", false),
                             asio::use_future);
  auto set = call("remote_relay_set", {{"url", "  " + daemon.url}, {"token", kRelayToken + " "}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.text.find(kRelayToken), std::string::npos);
  auto answer = ordered_json::parse(set.text);
  EXPECT_EQ(answer["relay"], (ordered_json{{"url", daemon.url}, {"configured", true}}));
  EXPECT_EQ(answer["pairAgain"], ordered_json::array({"Moto"}));
  EXPECT_EQ(answer["status"]["running"], true);
  const nlohmann::json relay{{"token", kRelayToken}, {"url", daemon.url}};
  EXPECT_EQ(moved.get(), (nlohmann::json{{"relay", relay}}));
  EXPECT_EQ(told.get(), (nlohmann::json{{"relay", relay}}));
  EXPECT_EQ(loop.run(wait_closed(stays.connection)), closed_by_peer(0, "shutdown"));
  EXPECT_EQ(formats::read_relay_info(relay_json()).value(),
            (formats::RelayInfo{daemon.url, kRelayToken}));
  auto own = running_host();
  ASSERT_TRUE(own);
  EXPECT_NE(own, old_host);
  EXPECT_FALSE(own->net);  // no relay server of our own
  EXPECT_FALSE(remote().host->own_relay);

  auto record = records().by_message["remote.relay"];
  EXPECT_EQ(record["url"], daemon.url);
  EXPECT_EQ(record["moved"], 1);
  EXPECT_EQ(record["pairAgain"], 1);

  // The own server decides: the mode is written, nothing restarts.
  auto mode = call_ok("remote_mode_set", {{"mode", "auto"}});
  EXPECT_EQ(mode["view"]["mode"], "auto");
  EXPECT_EQ(mode["view"]["ownServer"], true);
  EXPECT_EQ(mode["pairAgain"], ordered_json::array());
  EXPECT_EQ(running_host(), own);
  EXPECT_EQ(formats::read_mode_file(mode_json()).mode, formats::Mode::Auto);
  EXPECT_EQ(call_ok("remote_relay_get"), (ordered_json{{"url", daemon.url}, {"configured", true}}));

  // Back to the application's own relay server: no phone is connected, so
  // every paired phone must pair again.
  auto cleared = call_ok("remote_relay_clear");
  EXPECT_EQ(cleared["relay"], (ordered_json{{"url", nullptr}, {"configured", false}}));
  EXPECT_EQ(cleared["pairAgain"], ordered_json::array({"Moto", "Pixel"}));
  EXPECT_FALSE(fs::exists(relay_json()));
  auto home = running_host();
  ASSERT_TRUE(home && home->net);
  EXPECT_NE(home, own);
  EXPECT_EQ(home->net->mode, "auto");
  auto again = call_ok("remote_relay_clear");
  EXPECT_EQ(again["pairAgain"], ordered_json::array());
  EXPECT_EQ(running_host(), home);

  EXPECT_EQ(log_text().find(kRelayToken), std::string::npos);
  loop.run(moves.endpoint.close());
  loop.run(stays.endpoint.close());
}

// Only a close with 308 counts as a move: phones that close inside the move
// window with any other code did not follow and must pair again.
TEST_F(SetupChangeTest, OnlyACloseWith308CountsAsAMove) {
  HttpsRelayDaemon daemon(home_.path());
  if (daemon.url.empty()) GTEST_SKIP() << "no https relay could be started here";
  trust(daemon);
  // Every phone closes at once; the long window only guards a slow machine.
  remote().options->host.timing.move_wait = 10s;
  Loop loop;
  Phone moves, shutdown, below, above;
  struct Case {
    Phone* phone;
    const char* name;
    std::uint64_t code;
  } cases[] = {{&moves, "Pixel", remote::kMovedCode},
               {&shutdown, "Moto", 0},
               {&below, "Nokia", remote::kMovedCode - 1},
               {&above, "Xperia", remote::kMovedCode + 1}};
  std::vector<Device> devices;
  for (const auto& c : cases) devices.push_back(paired(c.phone->key, c.name));
  write_devices(remote_dir(), devices);
  call_ok("remote_enable", {{"enabled", true}});
  auto old_host = running_host();
  ASSERT_TRUE(old_host);
  for (const auto& c : cases) loop.run(connect_phone(*c.phone, *old_host, "hello"));
  ASSERT_TRUE(events_->wait("remote:request", std::size(cases) - 1));

  std::vector<std::future<nlohmann::json>> told;
  for (const auto& c : cases) {
    told.push_back(asio::co_spawn(
        loop.executor(), close_on_event(*c.phone, "relay.changed", c.code), asio::use_future));
  }
  auto answer = call_ok("remote_relay_set", {{"url", daemon.url}, {"token", kRelayToken}});
  EXPECT_EQ(answer["pairAgain"], ordered_json::array({"Moto", "Nokia", "Xperia"}));
  for (auto& t : told) EXPECT_TRUE(t.get().contains("relay"));
  auto record = records().by_message["remote.relay"];
  EXPECT_EQ(record["moved"], 1);
  EXPECT_EQ(record["pairAgain"], 3);
  for (const auto& c : cases) loop.run(c.phone->endpoint.close());
}

// A relay server that fails the check or the test: nothing is saved and the
// running host keeps its phones.
TEST_F(SetupChangeTest, AFailedRelayTestSavesNothing) {
  HttpsRelayDaemon daemon(home_.path());
  if (daemon.url.empty()) GTEST_SKIP() << "no https relay could be started here";
  trust(daemon);
  Loop loop;
  // Accepts connections and never says a word.
  asio::ip::tcp::acceptor silent(loop.executor(),
                                 asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto silent_url =
      "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/";
  Phone phone;
  write_devices(remote_dir(), {paired(phone.key, "Moto")});
  call_ok("remote_enable", {{"enabled", true}});
  auto running = running_host();
  ASSERT_TRUE(running);
  loop.run(connect_phone(phone, *running, "hello"));
  ASSERT_TRUE(events_->wait("remote:request", 0));

  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain http", "http://localhost:1/", kRelayToken,
       "Confira os campos: o endereço do servidor precisa começar com https://."},
      {"short token", daemon.url, std::string(63, 'a'),
       "Confira os campos: o token tem 64 caracteres, de 0 a 9 e de a a f."},
      {"wrong token", daemon.url, std::string(64, 'b'),
       "O servidor recusou o token. Confira o token do relay."},
      {"silent port", silent_url, kRelayToken,
       "O servidor não respondeu em 10 s. Confira o endereço e se ele está no ar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("remote_relay_set", {{"url", c.url}, {"token", c.token}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    EXPECT_FALSE(fs::exists(relay_json()));
    EXPECT_EQ(running_host(), running);
    EXPECT_EQ(phone.connection.close_state().kind, endpoint::CloseState::Kind::Open);
  }
  EXPECT_EQ(records().count("remote.relay"), 0u);
  EXPECT_EQ(log_text().find(std::string(64, 'b')), std::string::npos);
  silent.close();
  loop.run(phone.endpoint.close());
}

// With remote control off a new relay server is only saved; every paired
// phone will have to pair again. Clearing a relay.json that is not there is
// fine.
TEST_F(SetupChangeTest, WhileOffTheRelayServerIsOnlySaved) {
  HttpsRelayDaemon daemon(home_.path());
  if (daemon.url.empty()) GTEST_SKIP() << "no https relay could be started here";
  trust(daemon);
  const std::string a(64, 'c'), b(64, 'd');
  write_devices(remote_dir(), {Device{a, "Moto", 1, {}}, Device{b, "", 2, {}}});
  auto set = call_ok("remote_relay_set", {{"url", daemon.url}, {"token", kRelayToken}});
  EXPECT_EQ(set["pairAgain"], ordered_json::array({"Moto", ""}));
  EXPECT_EQ(set["status"]["running"], false);
  EXPECT_FALSE(running_host());
  EXPECT_TRUE(fs::exists(relay_json()));
  EXPECT_EQ(records().count("remote.relay"), 0u);

  // The same server again is no change.
  EXPECT_EQ(call_ok("remote_relay_set", {{"url", daemon.url}, {"token", kRelayToken}})["pairAgain"],
            ordered_json::array());

  ASSERT_TRUE(formats::save_relay_info(relay_json(), std::nullopt));
  auto cleared = call_ok("remote_relay_clear");
  EXPECT_EQ(cleared["relay"], (ordered_json{{"url", nullptr}, {"configured", false}}));
  EXPECT_EQ(cleared["pairAgain"], ordered_json::array());
  EXPECT_FALSE(running_host());
}

// A settings file that cannot be written or removed fails the command with
// its path and leaves what runs as it was (directories fail for root too).
TEST_F(SetupChangeTest, AFileThatCannotBeWrittenFailsTheChange) {
  fs::remove(mode_json());
  fs::create_directories(mode_json() / "inside");
  call_ok("remote_enable", {{"enabled", true}});
  auto running = running_host();
  ASSERT_TRUE(running);
  auto mode = call("remote_mode_set", {{"mode", "lan"}});
  EXPECT_FALSE(mode.ok);
  EXPECT_EQ(mode.text.rfind(mode_json().string() + ": ", 0), 0u) << mode.text;
  EXPECT_EQ(running_host(), running);

  fs::create_directories(relay_json() / "inside");
  auto cleared = call("remote_relay_clear");
  EXPECT_FALSE(cleared.ok);
  EXPECT_EQ(cleared.text.rfind(relay_json().string() + ": ", 0), 0u) << cleared.text;
  EXPECT_TRUE(fs::is_directory(relay_json()));
  EXPECT_EQ(running_host(), running);
  EXPECT_EQ(records().count("remote.mode"), 0u);
}

}  // namespace
