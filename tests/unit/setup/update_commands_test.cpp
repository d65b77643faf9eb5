// The four update commands through the dispatcher, as the interface calls
// them.
#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/setup/update.hpp"
#include "tests/unit/commands/harness.hpp"
#include "unit/setup/update_fixture.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::invoke_json;

// Runs update_state, update_check, update_download and update_restart in turn through a dispatcher
// over one shared Updates object. Each call starts from the state the previous one left, so their
// order matters. The sink records the events and the fake application control records restarts.
// The test keeps its own pointer to the Updates so that it can set the ready flag without a
// successful download.
TEST(UpdateCommands, AnswerThroughTheDispatcher) {
  kestrun_test::ReleaseServer server;
  kestrun_test::TempDir dir;
  kestrun_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  server.answer("/latest.json", server.manifest("0.27.0", "/pkg", "c2ln").dump());

  auto app = std::make_shared<kestrun_test::FakeAppControl>();
  UpdateServices services;
  services.updater = server.config("not used");
  services.app = app;
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  commands::register_managed_states(*states);
  auto updates = std::make_shared<Updates>(Bundle{}, "0.26.8", std::move(services));
  states->manage(updates);
  auto sink = std::make_shared<kestrun_test::UpdateEventSink>();
  auto d = commands::Dispatcher::with_all_commands(commands::make_context(states, sink));

  auto state = invoke_json(*d, "update_state", "{}");
  ASSERT_TRUE(state.ok) << state.text;
  EXPECT_EQ(state.text, R"({"phase":"idle","current":"0.26.8","installable":true})");

  auto checked = invoke_json(*d, "update_check", "{}");
  ASSERT_TRUE(checked.ok) << checked.text;
  auto j = nlohmann::ordered_json::parse(checked.text);
  EXPECT_EQ(j["phase"], "available");
  EXPECT_EQ(j["version"], "0.27.0");
  // Two events in all: update_state reads the state without emitting anything, and the check emits
  // one event on entry and one with its result.
  EXPECT_EQ(sink->phases(), (std::vector<std::string>{"checking", "available"}));

  // The package is missing: the download ends in "error", still a success
  // of the command.
  auto downloaded = invoke_json(*d, "update_download", "{}");
  ASSERT_TRUE(downloaded.ok) << downloaded.text;
  EXPECT_EQ(nlohmann::json::parse(downloaded.text)["phase"], "error");

  auto restart = invoke_json(*d, "update_restart", "{}");
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(restart.text, "Nenhuma atualização pronta para aplicar.");
  {
    std::lock_guard lock(updates->mu);
    // No download succeeded here, so the flag is set by hand, under the mutex that guards the
    // shared state.
    updates->ready = true;
  }
  restart = invoke_json(*d, "update_restart", "{}");
  ASSERT_TRUE(restart.ok) << restart.text;
  EXPECT_EQ(restart.text, "null");
  // A single entry covers both restart calls: the refused one never reached the application
  // control.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"restart"}));
}

}  // namespace
}  // namespace kestrun::setup
