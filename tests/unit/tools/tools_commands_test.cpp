/*
 * Runs the tools commands by name through the full Dispatcher, checking the wiring and the JSON
 * that callers receive rather than the rules behind it. Each test builds a World first, so the
 * commands work on its scratch folders, then registers the managed states, makes a context from
 * them and invokes commands with JSON arguments. A success carries a row or a list of rows as JSON
 * text, while a failure carries the plain error message.
 */
#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun::commands;

TEST(ToolsCommands, StatusAndUninstallThroughTheDispatcher) {
  tools_test::World w;
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  register_managed_states(*states);
  auto d = Dispatcher::with_all_commands(make_context(states, nullptr));

  auto status = kestrun_test::invoke(*d, "tools_status");
  ASSERT_TRUE(status.ok) << status.text;
  // Parsed as ordered JSON because the key order is compared below; the plain json type would sort
  // the keys.
  auto rows = nlohmann::ordered_json::parse(status.text);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> keys;
  // brel-plugins is the row to check because it has both optional keys here: the third-party
  // detail, and "unavailable" since it is neither pinned nor installed.
  for (auto it = rows[3].begin(); it != rows[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "purpose", "license", "source", "version",
                                            "installed", "needsRestart", "thirdParty", "detail",
                                            "unavailable"}));
  EXPECT_EQ(rows[0]["id"], "rtk");
  EXPECT_FALSE(rows[0].contains("detail"));

  auto unknown = kestrun_test::invoke_json(*d, "tools_uninstall", R"({"id":"foo"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "ferramenta desconhecida: foo");
  // Nothing is installed, so this succeeds and answers with the row rather than an error.
  auto removed = kestrun_test::invoke_json(*d, "tools_uninstall", R"({"id":"rtk"})");
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(nlohmann::json::parse(removed.text)["installed"], false);
}

TEST(ToolsCommands, InstallIsWiredThroughTheDispatcher) {
  tools_test::World w;
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  register_managed_states(*states);
  auto d = Dispatcher::with_all_commands(make_context(states, nullptr));

  auto unknown = kestrun_test::invoke_json(*d, "tools_install", R"({"id":"foo"})");
  // Tells a command that ran and refused the id from a name the dispatcher does not know; `ok`
  // alone would be false for both.
  ASSERT_TRUE(unknown.handled);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "ferramenta desconhecida: foo");

  // A plugin the agent already has is recorded without running it.
  std::filesystem::create_directories(w.tmp / "plugin");
  // The path must be absolute and the folder must exist, otherwise the plugin would count as
  // incomplete and not as already installed.
  kestrun_test::write_file(
      w.config / "plugins" / "installed_plugins.json",
      nlohmann::json{
          {"plugins", {{"ponytail@ponytail", {{{"installPath", (w.tmp / "plugin").string()}}}}}}}
          .dump());
  auto installed = kestrun_test::invoke_json(*d, "tools_install", R"({"id":"ponytail"})");
  ASSERT_TRUE(installed.ok) << installed.text;
  auto row = nlohmann::json::parse(installed.text);
  EXPECT_EQ(row["id"], "ponytail");
  EXPECT_EQ(row["installed"], true);
  // Recording the plugin is enough to ask for a restart, even though the agent was not run.
  EXPECT_EQ(row["needsRestart"], true);
  EXPECT_TRUE(w.plugin_calls().empty());
}
