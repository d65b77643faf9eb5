#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/notify/state.hpp"
#include "src/remote/state.hpp"
#include "tests/unit/commands/harness.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::invoke;
using kestrun_test::invoke_json;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path fresh_dir(const std::string& name) {
  fs::path p =
      fs::temp_directory_path() / ("kestrun-cmd-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

struct BuiltinFixture {
  std::shared_ptr<kestrun::shell::StateRegistry> states =
      std::make_shared<kestrun::shell::StateRegistry>();
  std::shared_ptr<Dispatcher> d;
  BuiltinFixture() {
    register_managed_states(*states);
    d = Dispatcher::with_all_commands(make_context(states, nullptr));
  }
  remote::Remote& remote() { return states->state<remote::Remote>(); }
};

}  // namespace

TEST(BrelPaths, ReportsTheSevenPathsInOrderFromTheAgentFolder) {
  fs::path home = fresh_dir("home");
  EnvOverride h("HOME", home.c_str());
  EnvOverride a("KESTRUN_AGENT_DIR", "/tmp/a");
  EnvOverride c("KESTRUN_CONFIG_DIR", nullptr);
  EnvOverride x("XDG_DATA_HOME", nullptr);
  BuiltinFixture f;
  auto r = invoke(*f.d, "brel_paths", kestrun::shell::CallBody::raw("ignored"));
  ASSERT_TRUE(r.ok) << r.text;
  std::string H = home.string();
  EXPECT_EQ(r.text, "{\"home\":\"" + H +
                        "\",\"agentDir\":\"/tmp/a\",\"sessionsDir\":\"/tmp/a/sessions\","
                        "\"configYml\":\"/tmp/a/config.yml\",\"userMcpJson\":\"/tmp/a/mcp.json\","
                        "\"appDataDir\":\"" +
                        H +
                        "/.local/share/dev.kestrun.desktop\","
                        "\"chatRoot\":\"" +
                        H + "/.kestrun/chat\"}");
  EXPECT_TRUE(fs::is_directory(home / ".kestrun" / "chat"));
  fs::remove_all(home);
}

TEST(BrelPaths, FailsWithTheChatFolderError) {
  fs::path home = fresh_dir("home-blocked");
  { std::ofstream(home / ".kestrun") << "a file where the folder goes"; }
  EnvOverride h("HOME", home.c_str());
  EnvOverride c("KESTRUN_CONFIG_DIR", nullptr);
  BuiltinFixture f;
  auto r = invoke(*f.d, "brel_paths");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("não foi possível criar a pasta do Chat (" +
                             (home / ".kestrun" / "chat").string() + "): ",
                         0),
            0u)
      << r.text;
  fs::remove_all(home);
}

TEST(LogAppend, ChecksTheRawBatchBeforeTheWriterSeesIt) {
  Dispatcher d(make_context(nullptr, nullptr));
  auto seen = std::make_shared<std::vector<std::string>>();
  d.wiring().bind("log_append", [seen](LogBatch b) { seen->push_back(std::move(b.text)); });
  struct Case {
    std::string body;
    bool raw;
    const char* error;     // nullptr: accepted
    std::string appended;  // what reaches the writer
  } cases[] = {
      {std::string(262144, 'a'), true, nullptr, std::string(262144, 'a') + "\n"},
      {std::string(262145, 'a'), true, "lote de log grande demais (262145 bytes)", ""},
      {"", true, nullptr, "\n"},
      {"{\"a\":1}\n", true, nullptr, "{\"a\":1}\n"},
      {"x\ny", true, nullptr, "x\ny\n"},
      {"ol\xc3", true, "lote de log não é UTF-8", ""},
      {"", false, "log_append espera corpo bruto", ""},
  };
  for (const auto& c : cases) {
    seen->clear();
    auto body = c.raw ? kestrun::shell::CallBody::raw(c.body)
                      : kestrun::shell::CallBody::json(json{{"text", "linha"}});
    auto r = invoke(d, "log_append", body);
    if (c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text, c.error);
      EXPECT_TRUE(seen->empty());
    } else {
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.text, "null");
      ASSERT_EQ(seen->size(), 1u);
      EXPECT_EQ(seen->front(), c.appended);
    }
  }
}

TEST(LogAppend, WithoutARunningLogTheBatchIsCheckedThenDropped) {
  BuiltinFixture f;
  EXPECT_EQ(invoke(*f.d, "log_append", kestrun::shell::CallBody::json(json::object())).text,
            "log_append espera corpo bruto");
  auto r = invoke(*f.d, "log_append", kestrun::shell::CallBody::raw("x"));
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
}

TEST(RemoteRespond, CompletesTheWaitingRequestOnceWithErrorWinning) {
  BuiltinFixture f;
  auto pend = [&](uint64_t id) {
    auto [tx, rx] = make_oneshot<remote::RequestReply>();
    std::lock_guard lock(f.remote().pending_requests_mu);
    f.remote().pending_requests[id] = {std::chrono::steady_clock::now(), std::move(tx)};
    return std::move(rx);
  };
  struct Case {
    const char* args;
    bool ok;
    json value;
    const char* error;
  } cases[] = {
      {R"({"id": 1, "result": {"tabs": []}, "error": "sem sessão"})", false, nullptr, "sem sessão"},
      {R"({"id": 1})", true, nullptr, nullptr},
      {R"({"id": 1, "result": null, "error": null})", true, nullptr, nullptr},
      {R"({"id": 1, "result": [1, "a"]})", true, json::array({1, "a"}), nullptr},
  };
  for (const auto& c : cases) {
    auto rx = pend(1);
    auto r = invoke_json(*f.d, "remote_respond", c.args);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    auto got = rx.try_take();
    ASSERT_TRUE(got) << c.args;
    ASSERT_EQ(got->has_value(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(got->value(), c.value) << c.args;
    } else {
      EXPECT_EQ(got->error(), c.error);
    }
  }
  // A second answer, or one for an id never issued, changes nothing.
  auto rx = pend(2);
  EXPECT_EQ(invoke_json(*f.d, "remote_respond", R"({"id": 2, "result": 1})").text, "null");
  EXPECT_EQ(invoke_json(*f.d, "remote_respond", R"({"id": 2, "result": 2})").text, "null");
  EXPECT_EQ(invoke_json(*f.d, "remote_respond", R"({"id": 99})").text, "null");
  EXPECT_EQ(rx.try_take()->value(), json(1));
  // A bad argument leaves the entry waiting.
  auto waiting = pend(3);
  EXPECT_EQ(invoke_json(*f.d, "remote_respond", R"({"id": 3, "error": 5})").text,
            "invalid args `error` for command `remote_respond`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_FALSE(waiting.ready());
  std::lock_guard lock(f.remote().pending_requests_mu);
  EXPECT_EQ(f.remote().pending_requests.count(3), 1u);
}

TEST(RemotePairAnswer, HandsTheAnswerToTheWaitingPairing) {
  BuiltinFixture f;
  auto [tx, rx] = make_oneshot<bool>();
  {
    std::lock_guard lock(f.remote().pending_pairings_mu);
    f.remote().pending_pairings[4] = std::move(tx);
  }
  auto bad = invoke_json(*f.d, "remote_pair_answer", R"({"id": 4, "allow": "true"})");
  EXPECT_EQ(bad.text,
            "invalid args `allow` for command `remote_pair_answer`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_FALSE(rx.ready());
  EXPECT_EQ(invoke_json(*f.d, "remote_pair_answer", R"({"id": 4, "allow": true})").text, "null");
  EXPECT_EQ(rx.try_take(), std::optional<bool>(true));
  EXPECT_EQ(invoke_json(*f.d, "remote_pair_answer", R"({"id": 4, "allow": false})").text, "null");
}

TEST(NotifyCapsAndVoiceMeter, AnswerWithoutFailing) {
  BuiltinFixture f;
  EXPECT_EQ(invoke(*f.d, "notify_caps").text, R"({"banner":true})");
  notify::banner_window = false;
  EXPECT_EQ(invoke(*f.d, "notify_caps").text, R"({"banner":false})");
  notify::banner_window = true;
  EXPECT_EQ(invoke(*f.d, "voice_meter_stop").text, "null");
}

TEST(Oneshot, ADroppedSenderClosesTheSlotAndALateValueGoesNowhere) {
  auto [tx, rx] = make_oneshot<int>();
  bool woke = false;
  rx.on_ready([&] { woke = true; });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(woke);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_take(), std::nullopt);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(5));
}
