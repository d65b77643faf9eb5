#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/table.hpp"
#include "src/remote/state.hpp"
#include "src/voice/audio_warm.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::invoke;
using kestrun_test::invoke_json;
using nlohmann::json;

namespace {

std::shared_ptr<const CommandContext> test_context() {
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  register_managed_states(*states);
  return make_context(states, nullptr);
}

}  // namespace

TEST(CommandTable, HoldsEveryCommandOnce) {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    EXPECT_EQ(find_command(kCommands[i].name), i) << kCommands[i].name;
}

TEST(Dispatcher, MatchesNamesByteForByte) {
  auto d = Dispatcher::with_all_commands(test_context());
  for (const char* name :
       {"FS_READ", " fs_read", "fs_read ", "fs_rea", "fs_readx", "Fs_read", ""}) {
    auto a = invoke(*d, name);
    EXPECT_FALSE(a.handled) << '"' << name << '"';
  }
  EXPECT_EQ(not_found_message(" fs_read"), "Command  fs_read not found");
  EXPECT_TRUE(invoke(*d, "fs_read").handled);
}

TEST(Dispatcher, AnUnbuiltCommandAnswersTheSharedErrorNamingIt) {
  // Every command has a body in this build (see EveryCommandAnswers); a
  // dispatcher with none bound gives the answer a missing body would.
  Dispatcher bare(test_context());
  for (const char* name : {"remote_mode_set", "fs_read"}) {
    auto a = invoke_json(bare, name, R"({"path": "/x"})");
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, not_built_message(name));
    EXPECT_NE(a.text.find(name), std::string::npos);
  }
}

TEST(Dispatcher, EveryCommandAnswers) {
  // Every body runs for real (clearing stores, grants, state): keep them all
  // inside a throw-away home.
  kestrun_test::TempDir home;
  kestrun_test::ScopedEnv env;
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("KESTRUN_CONFIG_DIR", (home / "config").string())
      .set("KESTRUN_AGENT_DIR", (home / "agent").string())
      .set("KESTRUN_STATE_DIR", (home / "state").string())
      .set("NOX_CONFIG_DIR", (home / "brel").string())
      .set("KESTRUN_BREL_PATH", (home / "no-agent").string());
  // No setup hook runs here: count the audio warm-up as done, or audio_ready
  // would wait its full minute.
  kestrun::voice::audio_warm::set_finished();
  auto d = Dispatcher::with_all_commands(test_context());
  std::set<Mode> modes;
  for (const auto& spec : kCommands) {
    modes.insert(spec.mode);
    // The answer as the bridge sees it, and whether it came before the
    // dispatcher returned.
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = answered->get_future();
    kestrun::shell::Call call;
    call.name = std::string(spec.name);
    call.body = kestrun::shell::CallBody::json(json::object());
    call.resolver = kestrun::shell::Resolver([answered](bool ok, std::string text) {
      answered->set_value({ok, std::move(text)});
    });
    const bool handled = d->dispatch_command(call);
    call = {};  // the bridge lets go of its copy of the resolver
    const bool inline_answer =
        answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(handled) << spec.name;
    if (spec.mode == Mode::dispatcher || spec.mode == Mode::sync) {
      EXPECT_TRUE(inline_answer) << spec.name << " answers before the dispatcher returns";
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << spec.name;
    auto [ok, text] = answer.get();
    // A body that let its call go unanswered gets the bridge's automatic
    // rejection; every command must answer for itself.
    auto shown = json::parse(text, nullptr, false);
    EXPECT_NE(shown.is_string() ? shown.get<std::string>() : text,
              kestrun::shell::Resolver::kDroppedUnanswered)
        << spec.name;
    EXPECT_NE(shown.is_string() ? shown.get<std::string>() : text, not_built_message(spec.name))
        << spec.name << " has a body";
  }
  EXPECT_EQ(modes.size(), 4u) << "every way of running a command is used";
}

TEST(Wiring, RefusesUnknownNamesDoubleBindingsAndWaitingOnTheDeliveringThread) {
  Dispatcher d(test_context());
  EXPECT_THROW(d.wiring().bind("fs_reed", [] {}), std::logic_error);
  d.wiring().bind("fs_read", [] {});
  EXPECT_THROW(d.wiring().bind("fs_read", [] {}), std::logic_error);
  EXPECT_THROW(d.wiring().bind("notify_caps", []() -> asio::awaitable<void> { co_return; }),
               std::logic_error);
}

// --- argument decoding -------------------------------------------------------

struct ReadBody {
  std::shared_ptr<std::string> seen = std::make_shared<std::string>();
  CmdResult<json> operator()(std::string path) const {
    *seen = path;
    return json{{"text", path}};
  }
};

TEST(Arguments, MissingOrHiddenKeysFailWithTheWrapperText) {
  Dispatcher d(test_context());
  ReadBody body;
  d.wiring().bind("fs_read", body, "path");
  const std::string missing =
      "invalid args `path` for command `fs_read`: command fs_read missing required key path";
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({})", missing.c_str()},
      {R"({"Path": "/a"})", missing.c_str()},  // keys are matched exactly
      {R"(["/a"])", missing.c_str()},          // not an object: every key missing
      {R"("/a")", missing.c_str()},
      {R"({"path": null})",
       "invalid args `path` for command `fs_read`: invalid type: null, expected a string"},
      {R"({"path": 5})",
       "invalid args `path` for command `fs_read`: invalid type: integer `5`, expected a string"},
      {R"({"path": "/a", "other": [1, 2]})", nullptr},  // unknown members ignored
  };
  for (const auto& c : cases) {
    auto a = invoke_json(d, "fs_read", c.args);
    ASSERT_TRUE(a.handled);
    if (c.error) {
      EXPECT_FALSE(a.ok) << c.args;
      EXPECT_EQ(a.text, c.error) << c.args;
    } else {
      EXPECT_TRUE(a.ok) << c.args << " -> " << a.text;
      EXPECT_EQ(a.text, R"({"text":"/a"})");
    }
  }
}

TEST(Arguments, ARawBodyFailsOnTheFirstNamedArgument) {
  Dispatcher d(test_context());
  d.wiring().bind("fs_read", ReadBody{}, "path");
  d.wiring().bind("fs_list", [] { return 1; });  // no arguments: a raw body is fine
  auto a = invoke(d, "fs_read", kestrun::shell::CallBody::raw("bytes"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "invalid args `path` for command `fs_read`: command fs_read expected a value for key "
            "path but the IPC call used a bytes payload");
  auto b = invoke(d, "fs_list", kestrun::shell::CallBody::raw("bytes"));
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.text, "1");
}

TEST(Arguments, AChoiceMemberGivenTwiceInTheSentTextIsRefused) {
  auto d = Dispatcher::with_all_commands(test_context());
  for (const char* key : {"chats", "mcps", "files"}) {
    const std::string list = std::string("\"") + key + "\":[]";
    auto a =
        kestrun_test::invoke_text(*d, "import_files", "{\"choice\":{" + list + "," + list + "}}");
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << key;
    EXPECT_EQ(a.text, std::string("invalid args `choice` for command `import_files`: duplicate "
                                  "field `") +
                          key + "`");
  }
}

TEST(Arguments, IntegersMustBeJsonIntegersInRange) {
  Dispatcher d(test_context());
  // A task command: decoding happens on the task as well.
  d.wiring().bind(
      "pty_resize",
      [](uint64_t id, uint16_t cols) {
        return json{{"id", id}, {"cols", cols}};
      },
      "id", "cols");
  struct Case {
    const char* args;
    const char* detail;  // nullptr: accepted
  } cases[] = {
      {R"({"id": -1, "cols": 1})",
       "`id` for command `pty_resize`: invalid value: integer `-1`, expected u64"},
      {R"({"id": 1.5, "cols": 1})",
       "`id` for command `pty_resize`: invalid type: floating point `1.5`, expected u64"},
      {R"({"id": 1e3, "cols": 1})",
       "`id` for command `pty_resize`: invalid type: floating point `1000.0`, expected u64"},
      {R"({"id": "5", "cols": 1})",
       "`id` for command `pty_resize`: invalid type: string \"5\", expected u64"},
      {R"({"id": true, "cols": 1})",
       "`id` for command `pty_resize`: invalid type: boolean `true`, expected u64"},
      {R"({"id": 0, "cols": 65536})",
       "`cols` for command `pty_resize`: invalid value: integer `65536`, expected u16"},
      {R"({"id": 18446744073709551616, "cols": 1})",
       "`id` for command `pty_resize`: invalid type: floating point `18446744073709551616.0`, "
       "expected u64"},
      {R"({"id": 0, "cols": 0})", nullptr},
      {R"({"id": 18446744073709551615, "cols": 65535})", nullptr},
  };
  for (const auto& c : cases) {
    auto a = invoke_json(d, "pty_resize", c.args);
    if (c.detail) {
      EXPECT_FALSE(a.ok) << c.args;
      EXPECT_EQ(a.text, std::string("invalid args ") + c.detail) << c.args;
    } else {
      EXPECT_TRUE(a.ok) << c.args << " -> " << a.text;
      EXPECT_EQ(json::parse(a.text), json::parse(c.args)) << c.args;
    }
  }
}

TEST(Arguments, NullIsNoneForOptionalsAndAFaultForRequired) {
  Dispatcher d(test_context());
  d.wiring().bind(
      "session_tail",
      [](std::string path, std::optional<uint64_t> from, std::optional<std::string> label,
         std::vector<std::string> names) {
        return json{{"path", path},
                    {"from", from ? json(*from) : json(nullptr)},
                    {"label", label ? json(*label) : json(nullptr)},
                    {"names", names}};
      },
      "path", "from", "label", "names");
  auto a = invoke_json(d, "session_tail", R"({"path": "p", "from": null, "names": []})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text),
            json::parse(R"({"path":"p","from":null,"label":null,"names":[]})"));

  auto b =
      invoke_json(d, "session_tail", R"({"path": "p", "from": 7, "label": "x", "names": ["a"]})");
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(json::parse(b.text), json::parse(R"({"path":"p","from":7,"label":"x","names":["a"]})"));

  // An optional of the wrong type still fails; decoding stops at the first bad key.
  auto c = invoke_json(d, "session_tail", R"({"path": "p", "from": "7", "names": 3})");
  EXPECT_EQ(c.text,
            "invalid args `from` for command `session_tail`: invalid type: string \"7\", "
            "expected u64");
  auto e = invoke_json(d, "session_tail", R"({"path": "p", "names": ["a", 1]})");
  EXPECT_EQ(e.text,
            "invalid args `names` for command `session_tail`: invalid type: integer `1`, "
            "expected a string");
}

// --- results --------------------------------------------------------------------

namespace {
struct Stat {
  uint64_t sizeBytes;
  std::optional<std::string> linkTarget;
  nlohmann::ordered_json to_json() const {
    return {{"sizeBytes", sizeBytes},
            {"linkTarget", linkTarget ? nlohmann::ordered_json(*linkTarget) : nullptr}};
  }
};
}  // namespace

TEST(Results, RecordsErrorsAndNothingAnswerAsJson) {
  Dispatcher d(test_context());
  d.wiring().bind("fs_stat", []() -> CmdResult<Stat> { return Stat{3, std::nullopt}; });
  d.wiring().bind("fs_write", []() -> CmdResult<void> { return fail(CommandError("sem espaço")); });
  d.wiring().bind("fs_unwatch", []() -> CmdResult<void> { return Ok{}; });
  d.wiring().bind("git_status", []() -> asio::awaitable<CmdResult<std::string>> {
    co_return std::string("limpo");
  });
  EXPECT_EQ(invoke(d, "fs_stat").text, R"({"sizeBytes":3,"linkTarget":null})");
  auto w = invoke(d, "fs_write");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.text, "sem espaço");
  EXPECT_EQ(invoke(d, "fs_unwatch").text, "null");
  EXPECT_EQ(invoke(d, "git_status").text, R"("limpo")");
}

// --- runtime -----------------------------------------------------------------------

TEST(Runtime, TwoCallsOfOneCommandRunAtOnce) {
  Dispatcher d(test_context());
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto m = std::make_shared<Meeting>();
  // Each call waits for the other: a pool that ran them one after the other
  // would time out.
  d.wiring().bind("fs_list", [m]() -> CmdResult<bool> {
    std::unique_lock lock(m->mu);
    ++m->arrived;
    m->cv.notify_all();
    return m->cv.wait_for(lock, std::chrono::seconds(10), [&] { return m->arrived >= 2; });
  });
  kestrun_test::Answer a, b;
  std::thread t([&] { a = invoke(d, "fs_list"); });
  b = invoke(d, "fs_list");
  t.join();
  EXPECT_EQ(a.text, "true");
  EXPECT_EQ(b.text, "true");
}

TEST(Runtime, AnExceptionInBlockingWorkBecomesAPanicRecordAndAnError) {
  std::vector<std::pair<std::string, std::string>> panics;
  std::mutex mu;
  runtime::set_panic_reporter([&](std::string_view msg, std::string_view where) {
    std::lock_guard lock(mu);
    panics.emplace_back(msg, where);
  });
  Dispatcher d(test_context());
  d.wiring().bind(
      "fs_read", [](std::string) -> json { throw std::runtime_error("índice fora"); }, "path");
  auto a = invoke_json(d, "fs_read", R"({"path": "x"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "task panicked with message \"índice fora\"");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].first, "índice fora");
    EXPECT_NE(panics[0].second.find("fs_read"), std::string::npos);
  }
  runtime::set_panic_reporter(nullptr);
}

TEST(Runtime, AMissingManagedStateFailsTheCallInsteadOfTheProcess) {
  std::string seen;
  runtime::set_panic_reporter([&](std::string_view msg, std::string_view) { seen = msg; });
  Dispatcher d(make_context(nullptr, nullptr));  // nothing registered
  d.wiring().bind(
      "remote_respond", [](remote::Remote&, uint64_t) {}, "id");
  auto a = invoke_json(d, "remote_respond", R"({"id": 1})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("state() called before manage() for kestrun::remote::Remote"),
            std::string::npos)
      << a.text;
  EXPECT_EQ(seen, "state() called before manage() for kestrun::remote::Remote");
  runtime::set_panic_reporter(nullptr);
}

TEST(Runtime, RunBlockingReturnsTheClosuresOwnResult) {
  std::promise<CmdResult<int>> p;
  auto f = p.get_future();
  asio::co_spawn(
      runtime::Runtime::get().executor(),
      [&p]() -> asio::awaitable<void> {
        auto r = co_await runtime::run_blocking(
            [] { return CmdResult<int>(fail(CommandError("não"))); });
        auto s = co_await runtime::run_blocking([] { return 41 + 1; });
        p.set_value(r ? r : s);
      },
      asio::detached);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST(BlockingPool, GrowsForWaitingJobsAndShutsDown) {
  runtime::BlockingPool pool(4, std::chrono::milliseconds(50));
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 3; ++i)
    pool.post_fn([&, gate] {
      gate.wait();
      ++ran;
    });
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.thread_count(), 0u);
}

namespace demo {
struct Choice {
  std::vector<std::string> chats;
  std::vector<std::string> files;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Choice, chats, files)
}  // namespace demo

TEST(Arguments, RecordsDecodeByMemberName) {
  Dispatcher d(test_context());
  d.wiring().bind(
      "import_files", [](demo::Choice c) { return c.chats.size() * 10 + c.files.size(); },
      "choice");
  EXPECT_EQ(invoke_json(d, "import_files", R"({"choice": {"chats": ["a"], "files": []}})").text,
            "10");
  auto bad = invoke_json(d, "import_files", R"({"choice": {"chats": ["a"]}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.rfind("invalid args `choice` for command `import_files`: ", 0), 0u)
      << bad.text;
}
