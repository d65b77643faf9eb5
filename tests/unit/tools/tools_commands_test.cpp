#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun_lib::commands;

TEST(ToolsCommands, StatusAndUninstallThroughTheDispatcher) {
  tools_test::World w;
  auto states = std::make_shared<kestrun_shell::StateRegistry>();
  register_managed_states(*states);
  auto d = Dispatcher::with_all_commands(make_context(states, nullptr));

  auto status = kestrun_test::invoke(*d, "tools_status");
  ASSERT_TRUE(status.ok) << status.text;
  auto rows = nlohmann::ordered_json::parse(status.text);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = rows[3].begin(); it != rows[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "purpose", "license", "source", "version",
                                            "installed", "needsRestart", "thirdParty", "detail"}));
  EXPECT_EQ(rows[0]["id"], "rtk");
  EXPECT_FALSE(rows[0].contains("detail"));

  auto unknown = kestrun_test::invoke_json(*d, "tools_uninstall", R"({"id":"foo"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "ferramenta desconhecida: foo");
  auto removed = kestrun_test::invoke_json(*d, "tools_uninstall", R"({"id":"rtk"})");
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(nlohmann::json::parse(removed.text)["installed"], false);
}
