/*
 * Checks how one MCP server or one plugin is merged from the Brel folder into the application's
 * own JSON files. A fixture supplies both folder trees; a test writes the source and sometimes a
 * destination file, runs an import and parses the result. What the user already had must survive a
 * successful merge, and a rejected destination must keep its exact bytes. The last test covers
 * turning install paths from another machine into paths of the local copy.
 */
#include "src/setup/import_merge.hpp"

#include <gtest/gtest.h>

#include "tests/unit/setup/brel_tree_fixture.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::BrelTreeFixture;
using kestrun_test::read_file;
using kestrun_test::write_file;
using nlohmann::json;

namespace {

// Every line's leading member name, in file order.
std::vector<std::string> top_level_names(const std::string& text) {
  // Works on the raw text because parsing would lose the order in the file. It relies on two-space
  // indentation: deeper members have more spaces before the quote and do not match.
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = text.find("\n  \"", at)) != std::string::npos) {
    // Steps over the newline, two spaces and opening quote, so the name runs from here to the next
    // quote. From there the search goes on and cannot find the same match again.
    at += 4;
    names.push_back(text.substr(at, text.find('"', at) - at));
  }
  return names;
}

}  // namespace

TEST(McpImport, ANewFileGetsTheSchemaAndTheServerWithItsFoldersCopied) {
  BrelTreeFixture f;
  f.populate();
  ASSERT_TRUE(import_mcp_server(f.dirs(), "local"));
  std::string text = read_file(f.app_mcp());
  EXPECT_EQ(top_level_names(text),
            (std::vector<std::string>{"$schema", "disabledServers", "mcpServers"}));
  EXPECT_EQ(text.back(), '\n');
  json doc = json::parse(text);
  EXPECT_EQ(doc["$schema"], kMcpSchemaUrl);
  EXPECT_EQ(doc["disabledServers"], json::array());
  // The paths in the entry must lead into the application's folders, and the two checks below
  // confirm that the files they name were copied too. A rewritten path without its file would give
  // a server that cannot start.
  EXPECT_EQ(doc["mcpServers"]["local"]["command"], (f.agent / "mcp/run.sh").string());
  EXPECT_EQ(doc["mcpServers"]["local"]["args"], json::array({(f.app / "bin/a").string()}));
  EXPECT_TRUE(fs::is_regular_file(f.agent / "mcp/run.sh"));
  EXPECT_EQ(read_file(f.app / "bin/a"), "a");

  // A disabled server comes in disabled; the source's own schema is used.
  f.brel_mcp({{"$schema", "https://s.test/x"},
              {"mcpServers", {{"off", {{"url", "u"}}}}},
              {"disabledServers", {"off"}}});
  // With the file gone, the next import takes the new-file path again, where the schema is chosen.
  fs::remove(f.app_mcp());
  ASSERT_TRUE(import_mcp_server(f.dirs(), "off"));
  doc = json::parse(read_file(f.app_mcp()));
  EXPECT_EQ(doc["$schema"], "https://s.test/x");
  EXPECT_EQ(doc["disabledServers"], json::array({"off"}));
}

TEST(McpImport, DisabledStateIsMergedIntoTheExistingList) {
  BrelTreeFixture f;
  f.brel_mcp({{"mcpServers", {{"off", {{"url", "u"}}}, {"on", {{"url", "v"}}}}},
              {"disabledServers", {"off"}}});
  // The name is taken out wherever it stands and appended only if the source disables it.
  // Importing "off" turns ["on","off",3,"mine","on"] into ["on",3,"mine","on","off"]; importing
  // "on" then drops both copies and leaves [3,"mine","off"]. Unrelated entries stay, even the
  // number.
  write_file(f.app_mcp(), json({{"mcpServers", {{"mine", 1}, {"on", "old"}}},
                                {"disabledServers", {"on", "off", 3, "mine", "on"}},
                                {"other", true}})
                              .dump());
  ASSERT_TRUE(import_mcp_server(f.dirs(), "off"));
  ASSERT_TRUE(import_mcp_server(f.dirs(), "on"));
  json doc = json::parse(read_file(f.app_mcp()));
  EXPECT_EQ(doc["disabledServers"], json::array({3, "mine", "off"}));
  EXPECT_EQ(doc["mcpServers"],
            json({{"mine", 1}, {"off", {{"url", "u"}}}, {"on", {{"url", "v"}}}}));
  EXPECT_EQ(doc["other"], true);
  EXPECT_FALSE(doc.contains("$schema")) << "an existing file gets no schema";

  // Importing again changes nothing.
  std::string before = read_file(f.app_mcp());
  // "off" already stands last, so removing and appending it gives the same list and the file
  // matches byte for byte.
  ASSERT_TRUE(import_mcp_server(f.dirs(), "off"));
  EXPECT_EQ(read_file(f.app_mcp()), before);
}

TEST(McpImport, FailuresLeaveTheApplicationsFileAsItWas) {
  BrelTreeFixture f;
  // "ghost" is listed as disabled but has no server entry, which must not be enough to import it.
  // The error comes before a destination file is created.
  f.brel_mcp({{"mcpServers", {{"s", {{"url", "u"}}}}}, {"disabledServers", {"ghost"}}});
  auto missing = import_mcp_server(f.dirs(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "MCP 'ghost' não existe na pasta do Windows");
  EXPECT_FALSE(fs::exists(f.app_mcp()));

  std::string mcp = f.app_mcp().string();
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"mcpServers":[]})", "mcpServers inválido em mcp.json"},
      {R"({"mcpServers":null})", "mcpServers inválido em mcp.json"},
      {R"({"disabledServers":{}})", "disabledServers inválido em mcp.json"},
      {"{\"mcpServers\":", mcp + " não é JSON válido; o arquivo foi mantido como está"},
      {"", mcp + " não é JSON válido; o arquivo foi mantido como está"},
      {"[1]", mcp + " não contém um objeto JSON; o arquivo foi mantido como está"},
  };
  // A null member is rejected like one of the wrong type, not treated as absent, and an empty file
  // counts as invalid JSON, not as a new file. Comparing the raw content afterwards would also
  // reveal a mere reformatting.
  for (const auto& c : cases) {
    write_file(f.app_mcp(), c.content);
    auto r = import_mcp_server(f.dirs(), "s");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error) << c.content;
    EXPECT_EQ(read_file(f.app_mcp()), c.content);
  }

  // A destination that cannot be read (a folder where the file should be).
  fs::remove(f.app_mcp());
  fs::create_directories(f.app_mcp() / "inside");
  auto unreadable = import_mcp_server(f.dirs(), "s");
  ASSERT_FALSE(unreadable);
  // Finding the prefix at position 0 is a starts-with test; the rest of the message is the
  // system's own text and is left open.
  EXPECT_EQ(unreadable.error().rfind("falha ao ler " + mcp + ": ", 0), 0u) << unreadable.error();
  EXPECT_TRUE(fs::is_directory(f.app_mcp() / "inside"));
}

TEST(PluginRegistration, BothIdFormsRegisterOneSpecificationInANewRegistry) {
  BrelTreeFixture f;
  f.populate();
  // The parent must exist first, because the recursive copy creates just the last folder of its
  // target. The registry is removed afterwards so that registration has to build one from nothing.
  fs::create_directories(f.app);
  fs::copy(f.brel / "plugins", f.app / "plugins", fs::copy_options::recursive);
  fs::remove(f.app_plugins());
  ASSERT_TRUE(register_imported_plugin(f.dirs(), "plugin:tidy@market"));
  std::string text = read_file(f.app_plugins());
  EXPECT_EQ(top_level_names(text), (std::vector<std::string>{"plugins", "version"}));
  json doc = json::parse(text);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["plugins"]["tidy@market"],
            json::array({{{"installPath", (f.app / "plugins/cache/market/tidy/1.0").string()},
                          {"version", "1.0"}}}));

  // The old value is a string, so it has to be replaced by the imported array and not extended.
  // Version 7 must not fall back to the default 2, and "k" and "x@y" must stay.
  write_file(f.app_plugins(), R"({"version":7,"plugins":{"tidy@market":"old","x@y":1},"k":0})");
  ASSERT_TRUE(register_imported_plugin(f.dirs(), "tidy@market"));
  ASSERT_TRUE(register_imported_plugin(f.dirs(), "tidy@market"));
  doc = json::parse(read_file(f.app_plugins()));
  EXPECT_EQ(doc["version"], 7);
  EXPECT_EQ(doc["k"], 0);
  // Two members remain after two registrations: a repeat overwrites its own key, and the "plugin:"
  // prefix never becomes part of it.
  EXPECT_EQ(doc["plugins"].size(), 2u);
  EXPECT_TRUE(doc["plugins"]["tidy@market"].is_array());
}

TEST(PluginRegistration, FailuresKeepTheRegistry) {
  BrelTreeFixture f;
  auto unknown = register_imported_plugin(f.dirs(), "plugin:x@y");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "plugin não registrado no Windows");

  // The source needs an entry for this plugin, even an empty one, so that the failure comes from
  // the destination's "plugins" array and not from the unknown-plugin check.
  f.brel_plugins({{"plugins", {{"x@y", json::array()}}}});
  write_file(f.app_plugins(), R"({"plugins":[]})");
  auto invalid = register_imported_plugin(f.dirs(), "plugin:x@y");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "plugins inválido em installed_plugins.json");
  EXPECT_EQ(read_file(f.app_plugins()), R"({"plugins":[]})");
}

TEST(RepairInstallPath, PointsForeignPathsAtTheCopyOnlyWhenItIsThere) {
  BrelTreeFixture f;
  fs::create_directories(f.app / "plugins/cache/market/name/1.0");
  std::string copy = (f.app / "plugins/cache/market/name/1.0").string();
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"(C:\Users\u\.brel\plugins\cache\market\name\1.0)", copy},
      {"/home/other/.brel/PLUGINS/cache/market/name/1.0", copy},
      {R"(C:\Users\u\.brel\plugins\cache\market\name\2.0)",
       R"(C:\Users\u\.brel\plugins\cache\market\name\2.0)"},
      {R"(C:\Users\u\.brel\plugins\cache\..\cache\market\name\1.0)",
       R"(C:\Users\u\.brel\plugins\cache\..\cache\market\name\1.0)"},
      {R"(C:\Users\u\.brel\plugins)", R"(C:\Users\u\.brel\plugins)"},
      {R"(C:\Users\u\.other\plugins\cache\market\name\1.0)",
       R"(C:\Users\u\.other\plugins\cache\market\name\1.0)"},
      {f.dir.path().string(), f.dir.path().string()},
  };
  // Just version 1.0 exists in the copy, so 2.0 keeps its foreign path. The match accepts both
  // slash styles and ignores case in "PLUGINS", but refuses a path with "..", one that stops at
  // the plugins folder and one without a ".brel" component. The last case is an existing local
  // path outside the pattern.
  for (const auto& c : cases) {
    EXPECT_EQ(repair_install_path(c.text, f.app), c.expected) << c.text;
  }
}
