#include <gtest/gtest.h>

#include <string>

#include "shell/bridge/permissions.hpp"

using namespace kestrun::shell;

namespace {

Call call_from(std::string name, std::string window, std::string origin = "kestrun://localhost") {
  Call c;
  c.name = std::move(name);
  c.window_label = std::move(window);
  c.origin = std::move(origin);
  return c;
}

}  // namespace

TEST(Permissions, TableShape) {
  auto t = standard_permissions();
  EXPECT_TRUE(t->denied.empty());
  // Every grant names one window, "main" or "notify"; "notify" holds only
  // the event commands. A command granted by two permissions keeps both.
  size_t grants = 0;
  for (const auto& [key, list] : t->allowed) {
    for (const Grant& g : list) {
      ASSERT_EQ(g.windows.size(), 1u) << key;
      EXPECT_TRUE(g.windows[0] == "main" || g.windows[0] == "notify") << key;
      if (g.windows[0] == "notify") {
        EXPECT_TRUE(key.starts_with("plugin:event|")) << key;
      }
    }
    grants += list.size();
  }
  EXPECT_EQ(t->grant_count(), grants);
  EXPECT_EQ(t->allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(t->allowed.at("plugin:event|listen").size(), 2u);
  // Only open_path names a command scope.
  for (const auto& [key, grants] : t->allowed)
    for (const Grant& g : grants) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_EQ(g.scope.has_value(), key == "plugin:opener|open_path") << key;
    }
  EXPECT_EQ(t->command_scopes.size(), 1u);
  EXPECT_EQ(nlohmann::json(t->command_scopes.at(1).allow).dump(),
            R"([{"path":"$HOME/**"},{"path":"$TEMP/**"}])");
  EXPECT_EQ(nlohmann::json(t->global_scope("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  for (const auto& [key, _] : t->allowed) EXPECT_FALSE(key.starts_with("plugin:updater|")) << key;
}

TEST(Permissions, Checks) {
  CommandAccess access(standard_permissions(), {"kestrun://localhost"});
  struct Case {
    const char* name;
    const char* window;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "notify", "kestrun://localhost", true},
      {"plugin:event|emit_to", "notify", "kestrun://localhost", true},
      {"plugin:window|show", "notify", "kestrun://localhost", false},
      {"plugin:window|show", "main", "kestrun://localhost", true},
      {"plugin:window|start_dragging", "main", "kestrun://localhost", true},
      {"plugin:window|is_maximized", "main", "kestrun://localhost", true},
      {"plugin:window|set_title", "main", "kestrun://localhost", false},
      {"plugin:window|hide", "main", "kestrun://localhost", false},
      {"plugin:updater|check", "main", "kestrun://localhost", false},
      {"plugin:updater|check", "notify", "kestrun://localhost", false},
      {"plugin:updater|download_and_install", "main", "kestrun://localhost", false},
      {"plugin:opener|open_url", "notify", "kestrun://localhost", false},
      {"plugin:dialog|open", "main", "kestrun://localhost", true},
      {"plugin:webview|set_webview_zoom", "main", "kestrun://localhost", true},
      {"plugin:app|shell_version", "main", "kestrun://localhost", true},
      // A window of another label, and pages of another origin.
      {"plugin:event|listen", "settings", "kestrun://localhost", false},
      {"plugin:event|listen", "main", "https://example.org", false},
      {"plugin:event|listen", "main", "", false},
      {"plugin:window|show", "main", "http://localhost:1420", false},
      // Malformed names are just keys that are not in the table.
      {"plugin:window", "main", "kestrun://localhost", false},
      {"plugin:|", "main", "kestrun://localhost", false},
  };
  for (const auto& c : cases) {
    auto refusal = access.check(call_from(c.name, c.window, c.origin));
    if (c.allowed) {
      EXPECT_FALSE(refusal) << c.name << " from " << c.window;
    } else {
      ASSERT_TRUE(refusal) << c.name << " from " << c.window << " at " << c.origin;
      EXPECT_EQ(*refusal, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // Application commands are not the table's business, from any window.
  EXPECT_FALSE(access.check(call_from("notify_layout", "notify")));
  EXPECT_FALSE(access.check(call_from("brel_spawn", "main")));
}

TEST(Permissions, DevelopmentOriginAndDenials) {
  CommandAccess dev(standard_permissions(), {"kestrun://localhost", "http://localhost:1420"});
  EXPECT_FALSE(dev.check(call_from("plugin:window|show", "main", "http://localhost:1420")));

  auto t = std::make_shared<PermissionTable>(*standard_permissions());
  t->denied["plugin:window|show"].push_back(Grant{true, {"ma*"}, {}, std::nullopt});
  CommandAccess denying(t, {"kestrun://localhost"});
  EXPECT_TRUE(denying.check(call_from("plugin:window|show", "main")));
  EXPECT_FALSE(denying.check(call_from("plugin:window|close", "main")));
  const Grant* g = denying.grant_for(call_from("plugin:opener|open_path", "main"));
  ASSERT_TRUE(g);
  EXPECT_EQ(t->command_scope(*g).allow.size(), 2u);
}

TEST(Permissions, LabelGlob) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_TRUE(label_matches("notify*", "notify-2"));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_FALSE(label_matches("", "main"));
}
