// Remote control switched on and off through the commands, as the interface
// does it: a private home folder, the application's own relay server on
// loopback, phones as in-process endpoints and a sink that records the events
// sent to the window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/files/file_read.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"
#include "peer/formats/settings.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/event_loop.hpp"
#include "src/remote/lifecycle.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/recorded_events.hpp"
#include "tests/unit/support/test_env.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/remote/remote_home.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::invoke_json;
using kestrun_test::Loop;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using ordered_json = nlohmann::ordered_json;
namespace remote = kestrun::remote;
using Keys = std::vector<std::string>;

namespace {

class RemoteStateTest : public kestrun_test::remote_home::RemoteHomeTest {
 protected:
  static void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The phone paired as "Moto" and remote control switched on: the running
  // host, or null.
  std::shared_ptr<host::Host> enable_with(const Phone& phone) {
    write_devices(remote_dir(), {paired(phone.key, "Moto")});
    call_ok("remote_enable", R"({"enabled":true})");
    return running_host();
  }
};

TEST_F(RemoteStateTest, EnableWritesTheMarkerAndASecondCallStartsNothing) {
  auto status = call_ok("remote_enable", R"({"enabled":true})");
  EXPECT_EQ(keys_of(status),
            (Keys{"enabled", "running", "hostName", "devices", "sessions", "error"}));
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["hostName"], "mesa");
  EXPECT_EQ(status["devices"], ordered_json::array());
  EXPECT_EQ(status["sessions"], 0);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(kestrun::read_whole_file(remote_dir() / "enabled").value(), "1");
  auto first = running_host();
  ASSERT_TRUE(first);
  EXPECT_EQ(remote().tunnel_state_copy().state, "off");
  EXPECT_FALSE(remote().tunnel);  // mode "lan": no tunnel program

  EXPECT_EQ(call_ok("remote_enable", R"({"enabled":true})"), status);
  EXPECT_EQ(running_host(), first);

  auto off = call_ok("remote_enable", R"({"enabled":false})");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["running"], false);
  EXPECT_FALSE(fs::exists(remote_dir() / "enabled"));
  // Turning off while off is fine.
  EXPECT_EQ(call_ok("remote_enable", R"({"enabled":false})"), off);
}

TEST_F(RemoteStateTest, AMarkerThatIsADirectoryIsNotOn) {
  fs::create_directory(remote_dir() / "enabled");
  EXPECT_EQ(call_ok("remote_status")["enabled"], false);
  auto refused = call("remote_enable", R"({"enabled":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            (remote_dir() / "enabled").string() + ": " + kestrun::os_error_text(EISDIR));
  EXPECT_FALSE(running_host());
}

TEST_F(RemoteStateTest, AStartFailureIsShownWithAndWithoutThePrefix) {
  fs::create_directory(remote_dir() / "relay.json");  // unreadable, also for root
  auto refused = call("remote_enable", R"({"enabled":true})");
  ASSERT_FALSE(refused.ok);
  const std::string prefix = "o controle remoto não iniciou: ";
  ASSERT_EQ(refused.text.rfind(prefix, 0), 0u) << refused.text;
  auto status = call_ok("remote_status");
  EXPECT_EQ(status["enabled"], true);  // the marker stays
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["error"], refused.text.substr(prefix.size()));
}

TEST_F(RemoteStateTest, ComputerName) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* computername;
    const char* hostname;
    const char* expected;
  } cases[] = {
      {"  mesa \n", nullptr, "outro", "mesa"},
      {" \n\t", nullptr, "outro", "Computador"},  // the file decides, even blank
      {nullptr, " sala ", "outro", "sala"},
      {nullptr, nullptr, "outro\n", "outro"},
      {nullptr, nullptr, nullptr, "Computador"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    auto file = home_.path() / "name-case";
    fs::remove(file);
    if (c.file) write_text(file, c.file);
    c.computername ? env.set("COMPUTERNAME", c.computername) : env.unset("COMPUTERNAME");
    c.hostname ? env.set("HOSTNAME", c.hostname) : env.unset("HOSTNAME");
    EXPECT_EQ(remote::computer_name(file), c.expected) << (c.file ? c.file : "(no file)");
  }
}

// The sweep drops an unanswered request once it is 150 s old, not before.
TEST_F(RemoteStateTest, SweepUsesTheRequestsAge) {
  auto& r = remote();
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t;
  r.options->now = [&] { return now; };
  auto request = [&](kestrun::OneshotReceiver<host::RequestReply>* keep) {
    auto [tx, rx] = kestrun::make_oneshot<host::RequestReply>();
    host::event::Request e{Device{"ab", "Pixel", 1, {}}, "hello", ordered_json(nullptr), 1,
                           std::move(tx)};
    remote::handle_host_event(r, *events_, std::move(e));
    if (keep) *keep = std::move(rx);
  };
  kestrun::OneshotReceiver<host::RequestReply> first;
  request(&first);
  const auto first_id = events_->wait("remote:request")->payload["id"].get<std::uint64_t>();
  now = t + std::chrono::milliseconds(149'900);
  request(nullptr);
  EXPECT_TRUE(r.pending_requests.contains(first_id));
  now = t + std::chrono::seconds(150);
  request(nullptr);
  EXPECT_FALSE(r.pending_requests.contains(first_id));
  EXPECT_EQ(r.pending_requests.size(), 2u);
  // The dropped slot is an answer of its own.
  EXPECT_TRUE(first.ready());
  EXPECT_FALSE(first.try_take().has_value());
}

TEST_F(RemoteStateTest, EmitRefusesTheHostsOwnEventsAndIsNullWhenOff) {
  struct Case {
    const char* event;
    bool refused;
  } cases[] = {{"net.changed", true},   {"relay.changed", true},  {"netchanged", false},
               {"relaychanged", false}, {"x.net.changed", false}, {"chat.update", false}};
  for (const auto& c : cases) {
    auto a = call("remote_emit",
                  ordered_json{{"session", nullptr}, {"event", c.event}, {"data", 1}}.dump());
    if (c.refused) {
      EXPECT_FALSE(a.ok) << c.event;
      EXPECT_EQ(a.text, std::string("o evento ") + c.event + " só sai do próprio aplicativo");
    } else {
      EXPECT_TRUE(a.ok) << c.event << ": " << a.text;
      EXPECT_EQ(a.text, "null");
    }
  }
}

// Revocation while remote control is off works on devices.json alone, and a
// damaged file is never turned into an empty list.
TEST_F(RemoteStateTest, RevokeWithoutAHost) {
  const std::string keep(64, 'a'), gone(64, 'b');
  const auto devices = remote_dir() / "devices.json";
  write_devices(remote_dir(), {Device{keep, "Moto", 1, {}}, Device{gone, "Pixel", 2, 5}});

  auto status = call_ok("remote_revoke", ordered_json{{"deviceId", gone}}.dump());
  EXPECT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"], keep);
  EXPECT_EQ(status["devices"][0]["lastSeen"], nullptr);
  const auto after = kestrun::read_whole_file(devices).value();
  EXPECT_EQ(after, kestrun::devices::serialize_devices({Device{keep, "Moto", 1, {}}}));

  // Not there: the file stays as it was.
  call_ok("remote_revoke", ordered_json{{"deviceId", gone}}.dump());
  EXPECT_EQ(kestrun::read_whole_file(devices).value(), after);

  // A malformed element: the command fails, the file is untouched, the
  // status still reads it as empty.
  const std::string damaged = R"([{"id": ")" + keep + R"(", "name": "Moto"}])";
  write_text(devices, damaged);
  auto refused = call("remote_revoke", ordered_json{{"deviceId", keep}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text.rfind(devices.string() + ": ", 0), 0u) << refused.text;
  EXPECT_EQ(kestrun::read_whole_file(devices).value(), damaged);
  EXPECT_EQ(call_ok("remote_status")["devices"], ordered_json::array());

  // Unreadable (a directory, also for root): fails, nothing changes.
  fs::remove(devices);
  fs::create_directory(devices);
  EXPECT_FALSE(call("remote_revoke", ordered_json{{"deviceId", keep}}.dump()).ok);
  EXPECT_TRUE(fs::is_directory(devices));

  // Missing: nothing to remove, nothing created.
  fs::remove(devices);
  auto none = call_ok("remote_revoke", ordered_json{{"deviceId", keep}}.dump());
  EXPECT_EQ(none["devices"], ordered_json::array());
  EXPECT_FALSE(fs::exists(devices));
  EXPECT_EQ(events_->count("remote:devices"), 0u);
}

// A phone's request reaches the interface and each kind of answer goes back.
TEST_F(RemoteStateTest, RequestsReachTheInterfaceAndAnswersGoBack) {
  Loop loop;
  Phone phone;
  auto h = enable_with(phone);
  ASSERT_TRUE(h);
  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(phone, *h, "hello");
    auto asked_first = events_->wait("remote:request");
    CO_ASSERT_TRUE(asked_first);
    EXPECT_EQ(asked_first->window, "main");
    EXPECT_EQ(keys_of(asked_first->payload), (Keys{"id", "session", "device", "method", "params"}));
    EXPECT_EQ(keys_of(asked_first->payload["device"]),
              (Keys{"id", "name", "pairedAt", "lastSeen"}));
    EXPECT_EQ(asked_first->payload["device"]["name"], "Moto");
    EXPECT_EQ(asked_first->payload["method"], "hello");
    EXPECT_EQ(asked_first->payload["session"], 1);
    // The connection's own events took numbers before the request.
    EXPECT_GT(asked_first->payload["id"].get<std::uint64_t>(), 1u);
    auto sessions = events_->wait("remote:sessions");
    CO_ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->payload, ordered_json::array({1}));
    call_ok("remote_respond",
            ordered_json{{"id", asked_first->payload["id"]}, {"result", {{"a", 1}}}}.dump());
    auto hello = co_await read_answer(phone);
    EXPECT_TRUE(hello.ok);

    struct Case {
      ordered_json answer;  // without the id
      bool ok;
      ordered_json result;
      std::optional<std::string> error;
    } cases[] = {
        {{{"result", 7}}, true, 7, std::nullopt},
        {{{"error", "falhou"}}, false, nullptr, "falhou"},
        {{{"result", 7}, {"error", "ganha"}}, false, nullptr, "ganha"},
        {ordered_json::object(), true, nullptr, std::nullopt},
    };
    std::uint64_t phone_id = 10;
    std::size_t seen = 1;
    for (auto& c : cases) {
      co_await send_frame(phone, kestrun_test::host_fixture::request(phone_id, "status"));
      auto asked = events_->wait("remote:request", seen++);
      CO_ASSERT_TRUE(asked);
      EXPECT_EQ(asked->payload["params"], ordered_json::object());
      c.answer["id"] = asked->payload["id"];
      call_ok("remote_respond", c.answer.dump());
      auto res = co_await read_answer(phone);
      EXPECT_EQ(res.id, phone_id++);
      EXPECT_EQ(res.ok, c.ok) << c.answer.dump();
      if (c.ok) {
        EXPECT_EQ(res.result.value_or(ordered_json(nullptr)), c.result) << c.answer.dump();
      }
      EXPECT_EQ(res.error, c.error) << c.answer.dump();
    }
    co_await phone.endpoint.close();
  }());
}

// The next frame's body exactly as the host wrote it.
asio::awaitable<std::string> read_body_text(Phone& phone) {
  auto body =
      co_await async::timeout(10s, formats::read_body(phone.control->recv, formats::MAX_FRAME));
  CO_ASSERT_TRUE(body && *body && **body) << "no frame came";
  co_return std::move(***body);
}

// JSON objects cross between the phone and the interface with their keys in
// ascending byte order, whatever order they were written in: the phone's
// parameters on their way to the interface, and the interface's answers and
// events on their way to the phone, byte for byte.
TEST_F(RemoteStateTest, ObjectsCrossWithTheirKeysSorted) {
  Loop loop;
  Phone phone;
  auto h = enable_with(phone);
  ASSERT_TRUE(h);
  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(phone, *h, "hello");
    auto hello = events_->wait("remote:request");
    CO_ASSERT_TRUE(hello);
    CO_ASSERT_EQ(hello->payload["session"], 1);  // named by the last case
    call_ok("remote_respond", ordered_json{{"id", hello->payload["id"]}}.dump());
    (void)co_await read_answer(phone);

    // Written by hand: the phone's own encoder would sort them already.
    auto sent = co_await formats::write_json_text(
        phone.control->send,
        R"({"t":"req","id":2,"method":"tab.send","params":{"tabId":"t1","text":"oi",)"
        R"("images":[{"name":"a.png","data":"AA=="}],"attach":{"z":1,"b":2}}})",
        formats::MAX_FRAME);
    CO_ASSERT_TRUE(sent) << sent.error().text;
    auto asked = events_->wait("remote:request", 1);
    CO_ASSERT_TRUE(asked);
    EXPECT_EQ(asked->payload["params"].dump(),
              R"({"attach":{"b":2,"z":1},"images":[{"data":"AA==","name":"a.png"}],)"
              R"("tabId":"t1","text":"oi"})");

    struct Case {
      std::string command;
      std::string arguments;  // for remote_respond, without the id
      std::string frame;      // for remote_respond, after the id
    } cases[] = {
        {"remote_respond", R"("result":{"tabId":"t1","busy":true,"rows":[{"role":"user","id":3}]})",
         R"(,"ok":true,"result":{"busy":true,"rows":[{"id":3,"role":"user"}],"tabId":"t1"}})"},
        {"remote_respond", R"("result":[{"updatedAt":5,"title":"b"},{"z":{"y":null,"a":[]}}])",
         R"(,"ok":true,"result":[{"title":"b","updatedAt":5},{"z":{"a":[],"y":null}}]})"},
        {"remote_emit",
         R"({"session":null,"event":"tab.updated","data":{"tabId":"t1","state":{"z":0,"a":1}}})",
         R"({"t":"evt","event":"tab.updated","data":{"state":{"a":1,"z":0},"tabId":"t1"}})"},
        {"remote_emit", R"({"event":"tab.closed","data":{"tabId":"t1","reason":"x"},"session":1})",
         R"({"t":"evt","event":"tab.closed","data":{"reason":"x","tabId":"t1"}})"},
    };
    std::uint64_t phone_id = 2;
    std::size_t seen = 1;
    for (const Case& c : cases) {
      if (c.command == "remote_respond") {
        if (phone_id > 2) {
          co_await send_frame(phone, kestrun_test::host_fixture::request(phone_id, "tab.get"));
          asked = events_->wait("remote:request", seen);
          CO_ASSERT_TRUE(asked);
        }
        ++seen;
        const std::string id = asked->payload["id"].dump();
        call_ok(c.command, R"({"id":)" + id + "," + c.arguments + "}");
        EXPECT_EQ(co_await read_body_text(phone),
                  R"({"t":"res","id":)" + std::to_string(phone_id) + c.frame)
            << c.arguments;
        ++phone_id;
      } else {
        call_ok(c.command, c.arguments);
        EXPECT_EQ(co_await read_body_text(phone), c.frame) << c.arguments;
      }
    }
    co_await phone.endpoint.close();
  }());
}

// Turning off closes the phones first; a late answer finds nothing.
TEST_F(RemoteStateTest, TurningOffWithARequestWaiting) {
  Loop loop;
  Phone phone;
  write_devices(remote_dir(), {paired(phone.key)});
  call_ok("remote_enable", R"({"enabled":true})");
  auto h = running_host();
  ASSERT_TRUE(h);
  h.reset();
  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(phone, *running_host(), "hello");
    auto asked_first = events_->wait("remote:request");
    CO_ASSERT_TRUE(asked_first);
    auto off = call_ok("remote_enable", R"({"enabled":false})");
    EXPECT_EQ(off["running"], false);
    EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(0, "shutdown"));
    EXPECT_TRUE(remote().pending_requests.empty());
    EXPECT_EQ(call_ok("remote_respond",
                      ordered_json{{"id", asked_first->payload["id"]}, {"result", 1}}.dump()),
              nullptr);
    EXPECT_EQ(remote().tunnel_state_copy().state, "off");
    co_await phone.endpoint.close();
  }());
}

// Revoking a phone with two connections closes both and tells the interface.
TEST_F(RemoteStateTest, RevokeClosesEveryConnectionOfThePhone) {
  Loop loop;
  Phone phone, second, other;
  second.key = phone.key;
  write_devices(remote_dir(), {paired(phone.key, "Moto"), paired(other.key, "Pixel")});
  call_ok("remote_enable", R"({"enabled":true})");
  auto h = running_host();
  ASSERT_TRUE(h);
  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(phone, *h, "hello");
    co_await connect_phone(second, *h, "hello");
    CO_ASSERT_TRUE(events_->wait("remote:request", 1));
    EXPECT_EQ(call_ok("remote_status")["sessions"], 2);

    // An id that is not paired changes nothing and sends nothing.
    const auto devices_events = events_->count("remote:devices");
    auto unchanged =
        call_ok("remote_revoke", ordered_json{{"deviceId", std::string(64, 'c')}}.dump());
    EXPECT_EQ(unchanged["devices"].size(), 2u);
    EXPECT_EQ(events_->count("remote:devices"), devices_events);

    const auto id = formats::key_hex(phone.key.public_key());
    auto status = call_ok("remote_revoke", ordered_json{{"deviceId", id}}.dump());
    EXPECT_EQ(status["devices"].size(), 1u);
    EXPECT_EQ(status["devices"][0]["name"], "Pixel");
    EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(410, "revoked"));
    EXPECT_EQ(co_await wait_closed(second.connection), closed_by_peer(410, "revoked"));
    auto told = events_->wait("remote:devices", devices_events);
    CO_ASSERT_TRUE(told);
    EXPECT_EQ(told->payload.size(), 1u);
    EXPECT_EQ(told->payload[0]["name"], "Pixel");
    auto file = kestrun::devices::parse_devices(
        kestrun::read_whole_file(remote_dir() / "devices.json").value());
    CO_ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 1u);
    co_await phone.endpoint.close();
    co_await second.endpoint.close();
  }());
}

namespace {
// The relay of a phone that reaches the computer through the relay server.
formats::RelaySetting relay_only(const std::string& url) {
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{url}, std::nullopt};
  return setting;
}
}  // namespace

// A phone that comes through the relay server hears its revocation too: its
// relay access is cut only once the close has gone out.
TEST_F(RemoteStateTest, APhoneOnTheRelayHearsItsRevocation) {
  Loop loop;
  Phone phone;
  auto h = enable_with(phone);
  ASSERT_TRUE(h && h->net);
  const auto setting = relay_only(h->net->local_relay);
  const auto relay_url = formats::relay_map(setting).at(0).url;
  const auto id = formats::key_hex(phone.key.public_key());
  const std::string revoke_args = ordered_json{{"deviceId", id}}.dump();
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto endpoint = endpoint::build_endpoint(ex, setting, {}, phone.key, h->timing);
    CO_ASSERT_TRUE(endpoint);
    phone.endpoint = std::move(*endpoint);
    auto dialled = co_await phone.endpoint.connect_relay(relay_url, h->endpoint.public_key(),
                                                         formats::REMOTE_ALPN);
    CO_ASSERT_TRUE(dialled);
    phone.connection = std::move(*dialled);
    auto control = co_await phone.connection.open_bi();
    CO_ASSERT_TRUE(control);
    phone.control = std::move(*control);
    co_await send_frame(phone, request(1, "hello"));
    CO_ASSERT_TRUE(events_->wait("remote:request"));

    call_ok("remote_revoke", revoke_args);
    EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(410, "revoked"));
    co_await phone.endpoint.close();
  }());
}

// Device and session changes reach the interface as they are; connections
// are logged with their durations in milliseconds.
TEST_F(RemoteStateTest, DevicesSessionsAndConnectionRecords) {
  namespace logs = kestrun::log;
  auto sink = logs::LogSink::open(home_.path() / "logs");
  ASSERT_TRUE(sink);
  logs::testing::replace_sink(std::move(*sink));
  auto& r = remote();
  const Device moto{std::string(64, 'd'), "Moto", 7, {}};
  remote::handle_host_event(r, *events_, host::event::Sessions{{3, 5}});
  remote::handle_host_event(r, *events_, host::event::Sessions{});
  remote::handle_host_event(r, *events_, host::event::Devices{{moto}});
  remote::handle_host_event(r, *events_, host::event::Connect{moto, "direct", 3});
  remote::handle_host_event(r, *events_, host::event::Path{moto, "relay", 3});
  host::event::Close close{
      moto, "phone", std::chrono::seconds(2) + std::chrono::nanoseconds(345'678'901), "relay", 3};
  remote::handle_host_event(r, *events_, std::move(close));
  EXPECT_EQ(r.next_id.load(), 6u);  // every event takes a number

  EXPECT_EQ(events_->wait("remote:sessions")->payload, ordered_json::array({3, 5}));
  EXPECT_EQ(events_->wait("remote:sessions", 1)->payload, ordered_json::array());
  auto devices = events_->wait("remote:devices")->payload;
  EXPECT_EQ(devices.dump(),
            R"([{"id":")" + moto.id + R"(","name":"Moto","pairedAt":7,"lastSeen":null}])");

  ASSERT_TRUE(logs::flush_wait(std::chrono::seconds(5)));
  std::map<std::string, ordered_json> records;
  std::ifstream in(home_.path() / "logs" / "app.log");
  for (std::string line; std::getline(in, line);) {
    auto record = ordered_json::parse(line);
    if (record["area"] == "remote") records[record["message"].get<std::string>()] = record;
  }
  logs::testing::replace_sink(nullptr);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records["remote.connect"]["session"], 3);
  EXPECT_EQ(records["remote.connect"]["device"], "Moto");
  EXPECT_EQ(records["remote.connect"]["path"], "direct");
  EXPECT_EQ(records["remote.path"]["path"], "relay");
  EXPECT_EQ(records["remote.close"]["reason"], "phone");
  EXPECT_EQ(records["remote.close"]["durationMs"], 2345);
  EXPECT_EQ(records["remote.close"]["level"], "info");
}

// remote_emit reaches the phone of one session, or every phone.
TEST_F(RemoteStateTest, EmitToOnePhoneOrToAll) {
  Loop loop;
  Phone first, second;
  write_devices(remote_dir(), {paired(first.key, "Moto"), paired(second.key, "Pixel")});
  call_ok("remote_enable", R"({"enabled":true})");
  auto h = running_host();
  ASSERT_TRUE(h);
  loop.run([&]() -> asio::awaitable<void> {
    co_await connect_phone(first, *h, "hello");
    co_await connect_phone(second, *h, "hello");
    auto a = events_->wait("remote:request", 0);
    auto b = events_->wait("remote:request", 1);
    CO_ASSERT_TRUE(a && b);
    call_ok("remote_respond", ordered_json{{"id", a->payload["id"]}}.dump());
    call_ok("remote_respond", ordered_json{{"id", b->payload["id"]}}.dump());
    (void)co_await read_answer(first);
    (void)co_await read_answer(second);
    const auto second_session =
        a->payload["device"]["name"] == "Pixel" ? a->payload["session"] : b->payload["session"];
    call_ok(
        "remote_emit",
        ordered_json{{"session", second_session}, {"event", "only"}, {"data", {{"n", 1}}}}.dump());
    call_ok("remote_emit",
            ordered_json{{"session", nullptr}, {"event", "all"}, {"data", 2}}.dump());
    auto only = co_await read_frame(second);
    CO_ASSERT_TRUE(std::holds_alternative<formats::Evt>(only));
    EXPECT_EQ(std::get<formats::Evt>(only).event, "only");
    for (Phone* phone : {&first, &second}) {
      auto all = co_await read_frame(*phone);
      CO_ASSERT_TRUE(std::holds_alternative<formats::Evt>(all));
      EXPECT_EQ(std::get<formats::Evt>(all).event, "all");
    }
    co_await first.endpoint.close();
    co_await second.endpoint.close();
  }());
}

// The user's relay server from relay.json.
TEST_F(RemoteStateTest, TheUsersRelayServerFromRelayJson) {
  using formats::RelayInfo;
  const std::string token(64, 'f');
  auto parsed = formats::parse_relay_url(RelayInfo{"https://relay.example/", token});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->url, "https://relay.example/");
  EXPECT_EQ(parsed->token, token);
  auto refused = formats::parse_relay_url(RelayInfo{"https://[zz", token});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "endereço de servidor inválido: https://[zz");

  // relay.json is read before anything starts: a damaged one stops the start
  // with the reader's text and starts no relay server of our own.
  write_text(formats::relay_path(remote_dir()), R"({"url": 1})");
  auto failed = call("remote_enable", R"({"enabled":true})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(
      failed.text.rfind(
          "o controle remoto não iniciou: " + formats::relay_path(remote_dir()).string() + ": ", 0),
      0u)
      << failed.text;
  EXPECT_FALSE(remote().host);
}

// The launch task starts remote control in the background.
TEST_F(RemoteStateTest, TheLaunchTaskStarts) {
  ASSERT_TRUE(remote::set_enabled(true));
  remote::spawn_task(*states_, events_);
  std::optional<ordered_json> status;
  for (int i = 0; i < 100; ++i) {
    status = call_ok("remote_status");
    if ((*status)["running"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ(remote().tunnel_state_copy().state, "off");
}

// A pairing confirmation waits for the user's answer; the end of the pairing
// drops it, so a late answer does nothing.
TEST_F(RemoteStateTest, PairingConfirmationsAndTheirEnd) {
  auto& r = remote();
  auto [tx, rx] = kestrun::make_oneshot<bool>();
  remote::handle_host_event(
      r, *events_, host::event::PairConfirm{std::string(64, 'e'), "Moto", "0421", std::move(tx)});
  auto shown = events_->wait("remote:pair-confirm");
  ASSERT_TRUE(shown);
  EXPECT_EQ(keys_of(shown->payload), (Keys{"id", "deviceId", "name", "check"}));
  EXPECT_EQ(shown->payload["check"], "0421");
  remote::handle_host_event(r, *events_, host::event::PairingEnded{"cancelled"});
  EXPECT_EQ(events_->wait("remote:pairing-ended")->payload,
            ordered_json({{"outcome", "cancelled"}}));
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.try_take());
  EXPECT_EQ(call_ok("remote_pair_answer",
                    ordered_json{{"id", shown->payload["id"]}, {"allow", true}}.dump()),
            nullptr);

  // Answered in time, the answer reaches the pairing.
  auto [tx2, rx2] = kestrun::make_oneshot<bool>();
  remote::handle_host_event(
      r, *events_, host::event::PairConfirm{std::string(64, 'e'), "Moto", "0421", std::move(tx2)});
  auto again = events_->wait("remote:pair-confirm", 1);
  ASSERT_TRUE(again);
  call_ok("remote_pair_answer", ordered_json{{"id", again->payload["id"]}, {"allow", true}}.dump());
  EXPECT_EQ(rx2.try_take(), std::optional(true));
}

}  // namespace

// A start against the user's relay server and a stop, again and again: the
// host built from relay.json is released exactly once (an unreachable server
// is retried in the background and does not fail the start).
TEST_F(RemoteStateTest, TheUsersRelayServerStartsAndStopsAgain) {
  const std::string token(64, 'f');
  write_text(formats::relay_path(remote_dir()),
             R"({"url": "https://127.0.0.1:1/", "token": ")" + token + R"("})");
  for (int i = 0; i < 5; ++i) {
    auto on = call_ok("remote_enable", R"({"enabled":true})");
    EXPECT_EQ(on["running"], true);
    auto off = call_ok("remote_enable", R"({"enabled":false})");
    EXPECT_EQ(off["running"], false);
  }
}
