/*
 * Checks the scan that lists what could be imported from a Brel folder: chats, MCP servers and
 * other items such as skills, models and plugins. The tests fill a fixture tree, call the scan
 * with the fixture's folders and compare the lists, their order and the JSON sent as a reply. One
 * test goes through the command form, which finds its folders from the environment. The
 * application's side is filled as well where a test is about entries that are already present.
 * Orders the file system decides are sorted first or read from the same listing. The final tests
 * cover the helpers for sizes, listings and lenient JSON reading.
 */
#include "src/setup/import_scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/sessions/sessions.hpp"
#include "tests/unit/setup/brel_tree_fixture.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::BrelTreeFixture;
using kestrun_test::write_file;
using nlohmann::json;

namespace {

// The pointer leads into the scan's own vector, so it is valid only while that scan lives
// unchanged. An unknown id gives null.
const ImportItem* find_item(const ImportScan& scan, const std::string& id) {
  for (const auto& item : scan.files) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

std::vector<std::string> item_ids(const ImportScan& scan) {
  std::vector<std::string> ids;
  for (const auto& item : scan.files) ids.push_back(item.id);
  return ids;
}

}  // namespace

TEST(ImportScan, TheCommandNeedsABrelFolderAndAMissingOneGivesEmptyLists) {
  BrelTreeFixture f;
  // The brel folder is the application's own folder: there is none.
  f.env.set("NOX_CONFIG_DIR", ".kestrun");
  auto none = import_scan();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "brel do Windows não encontrado");

  // Without the setting the scan succeeds, and the reply still holds its three lists in fixed
  // order, so a reader need not handle missing members.
  f.env.unset("NOX_CONFIG_DIR");
  auto empty = import_scan();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"chats":[],"mcps":[],"files":[]})");
}

TEST(ImportScan, ChatsComeNewestFirstWithSubAgentsAndImportedById) {
  BrelTreeFixture f;
  auto first = f.session("p", "first", "s1");
  // Three files are placed beside this chat, but the text file is not a sub-agent, so the expected
  // count is 2.
  auto second = f.session("p", "second", "s2", {"a.jsonl", "b.jsonl", "notes.txt"});
  auto third = f.session("q", "third", "s3");
  BrelTreeFixture::set_mtime(first, 1000);
  // The fixture takes seconds while the scan reports milliseconds: 2000 becomes 2000000. The other
  // two chats share one time to test the tie.
  BrelTreeFixture::set_mtime(second, 2000);
  BrelTreeFixture::set_mtime(third, 1000);
  // The application holds s1 under another file name, and a file named like
  // "third" with another id.
  f.app_session("p", "renamed", "s1");
  f.app_session("q", "third", "other");

  ImportScan scan = scan_brel_folder(f.dirs());
  ASSERT_EQ(scan.chats.size(), 3u);
  EXPECT_EQ(scan.chats[0].id, "s2");
  EXPECT_EQ(scan.chats[0].updated_at, 2000000u);
  EXPECT_EQ(scan.chats[0].subagents, 2u);
  EXPECT_FALSE(scan.chats[0].imported);
  // Equal times keep the order of the listing.
  std::vector<std::string> listed;
  for (const auto& s : sessions::read_session_summary(f.brel / "agent/sessions",
                                                      sessions::SessionSource::Windows)) {
    if (s.id != "s2") listed.push_back(s.id);
  }
  EXPECT_EQ((std::vector<std::string>{scan.chats[1].id, scan.chats[2].id}), listed);
  // Presence goes by id alone. "s1" counts as imported though its file is called "renamed", while
  // "s3" does not, although the application has a file with the same name.
  for (const auto& chat : scan.chats) {
    EXPECT_EQ(chat.imported, chat.id == "s1") << chat.id;
    if (chat.id != "s2") {
      EXPECT_EQ(chat.subagents, 0u);
    }
  }
  // Compares text instead of JSON values, with an ordered object on the expected side, so that a
  // change in member order fails too.
  EXPECT_EQ(to_json(scan)["chats"][0].dump(),
            nlohmann::ordered_json({{"path", second.string()},
                                    {"id", "s2"},
                                    {"title", "t"},
                                    {"cwd", "/w"},
                                    {"updatedAt", 2000000},
                                    {"sizeBytes", fs::file_size(second)},
                                    {"subagents", 2},
                                    {"imported", false}})
                .dump())
      << "members in the reply's order";
}

TEST(ImportScan, McpServersGiveTransportTargetBundlesAndState) {
  BrelTreeFixture f;
  std::string b = f.brel.string();
  // The odd values are deliberate: a number among the arguments is left out of the target, a
  // server given as a bare string is listed with an empty target, and a number among the disabled
  // names matches nothing.
  f.brel_mcp({{"mcpServers",
               {{"npx", {{"command", "npx"}, {"args", {"-y", "pkg", 3}}}},
                {"url", {{"url", "https://h.test/m"}}},
                {"sse", {{"type", "sse"}, {"url", "https://h.test/s"}}},
                {"text", "whatever"},
                {"local",
                 {{"command", b + "/agent/mcp/run.sh"},
                  {"args", {b + "/bin/a", b + "/bin/b", b, f.home.string() + "/.brelx/c"}}}}}},
              {"disabledServers", {"sse", 7}}});
  // An empty object is enough for "url" to count as present, because the check is by name and not
  // by content.
  write_file(f.app_mcp(), R"({"mcpServers":{"url":{}}})");

  ImportScan scan = scan_brel_folder(f.dirs());
  ASSERT_EQ(scan.mcps.size(), 5u);
  std::vector<std::string> names;
  for (const auto& m : scan.mcps) names.push_back(m.name);
  // The servers come in name order, not in the order written above. The indexes in the table below
  // depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"local", "npx", "sse", "text", "url"}));
  struct Case {
    std::size_t index;
    const char* transport;
    std::string target;
    bool disabled;
    bool exists;
  } cases[] = {
      {0, "stdio",
       b + "/agent/mcp/run.sh " + b + "/bin/a " + b + "/bin/b " + b + " " + f.home.string() +
           "/.brelx/c",
       false, false},
      {1, "stdio", "npx -y pkg", false, false},
      {2, "sse", "https://h.test/s", true, false},
      {3, "http", "", false, false},
      {4, "http", "https://h.test/m", false, true},
  };
  for (const auto& c : cases) {
    const ImportMcp& m = scan.mcps[c.index];
    EXPECT_EQ(m.transport, c.transport) << m.name;
    EXPECT_EQ(m.target, c.target) << m.name;
    EXPECT_EQ(m.disabled, c.disabled) << m.name;
    EXPECT_EQ(m.exists, c.exists) << m.name;
  }
  // The command yields "agent/mcp", and "bin/a" and "bin/b" together yield a single "bin". The
  // Brel folder itself and the path in ".brelx" yield nothing, so neither the whole folder nor a
  // neighbour would be copied.
  EXPECT_EQ(scan.mcps[0].bundles, (std::vector<std::string>{"agent/mcp", "bin"}));
  EXPECT_TRUE(scan.mcps[1].bundles.empty());
  std::string keys;
  // The reply needs a name: a temporary inside the loop header could be destroyed before the loop
  // reads the items that refer to it.
  const nlohmann::ordered_json reply = to_json(scan);
  for (const auto& [key, value] : reply["mcps"][0].items()) keys += key + " ";
  EXPECT_EQ(keys, "name transport target disabled bundles exists ");

  // A list of disabled names that is not an array disables none.
  f.brel_mcp({{"mcpServers", {{"sse", {{"url", "u"}}}}}, {"disabledServers", "sse"}});
  EXPECT_FALSE(scan_brel_folder(f.dirs()).mcps.at(0).disabled);
}

TEST(ImportScan, ItemsFollowTheFixedOrderWithSizesDetailsAndPresence) {
  BrelTreeFixture f;
  f.populate();
  // The next four entries must not show up: two skills with ".bak" in the name, and two loose
  // files at levels where only folders lead to a model. The folder after them is a proper model,
  // two levels down.
  f.file("agent/skills/old.bak", "b");
  f.file("agent/skills/x.bak.d/f", "b");
  f.file("agent/cache/tiny-models/loose.bin");
  f.file("agent/cache/tiny-models/org/loose.bin");
  f.folder("agent/cache/tiny-models/acme/fast-STT-en");
  // The application has the instructions, and a file where the skill folder is.
  write_file(f.agent / "AGENTS.md", "mine");
  // Presence asks whether something has that name, not whether it is the same kind of entry. The
  // import would collide with it either way.
  write_file(f.agent / "skills/review", "a file, not a folder");

  ImportScan scan = scan_brel_folder(f.dirs());
  std::vector<std::string> ids = item_ids(scan);
  ASSERT_EQ(ids.size(), 9u);
  // Tiny models come in the order of the folder listings, which the file
  // system decides.
  std::sort(ids.begin() + 5, ids.begin() + 7);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "instructions:agent/AGENTS.md", "models:agent/models.yml",
                     "skill:agent/skills/review", "agent:agent/agents/helper.md",
                     "tool:agent/tools/lint.sh", "model:agent/cache/tiny-models/acme/fast-STT-en",
                     "model:agent/cache/tiny-models/org/Whisper-small",
                     "model:agent/predict/models--org--name", "plugin:tidy@market"}));

  const ImportItem* skill = find_item(scan, "skill:agent/skills/review");
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ(skill->size_bytes, 30u);
  EXPECT_EQ(skill->label, "review");
  EXPECT_TRUE(skill->exists) << "a file where the source has a folder still counts";
  EXPECT_EQ(skill->relative, fs::path("agent/skills/review"));
  EXPECT_TRUE(find_item(scan, "instructions:agent/AGENTS.md")->exists);
  EXPECT_FALSE(find_item(scan, "models:agent/models.yml")->exists);

  // Both tiny models carry the voice detail, one with "Whisper" and one with "STT" in its name,
  // while the model under "predict" has none.
  EXPECT_EQ(find_item(scan, "model:agent/cache/tiny-models/org/Whisper-small")->detail,
            "ditado/voz");
  EXPECT_EQ(find_item(scan, "model:agent/cache/tiny-models/acme/fast-STT-en")->detail,
            "ditado/voz");
  EXPECT_EQ(find_item(scan, "model:agent/predict/models--org--name")->detail, std::nullopt);

  const ImportItem* plugin = find_item(scan, "plugin:tidy@market");
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->label, "tidy@market");
  EXPECT_EQ(plugin->detail, "1.0");
  // The id comes from the registry key, while the relative path comes from the install path with
  // the Brel folder cut off. The import needs the second to find the files.
  EXPECT_EQ(plugin->relative, fs::path("plugins/cache/market/tidy/1.0"));
  EXPECT_EQ(plugin->size_bytes, 2u);

  std::string ordered = to_json(scan)["files"][0].dump();
  EXPECT_EQ(
      ordered,
      R"({"id":"instructions:agent/AGENTS.md","kind":"instructions","label":"AGENTS.md","sizeBytes":12,"exists":true})")
      << "no detail member when there is none";
  EXPECT_NE(to_json(scan)["files"].back().dump().find(
                R"("label":"tidy@market","detail":"1.0","sizeBytes")"),
            std::string::npos);
}

TEST(ImportScan, PluginsNeedAnInstallPathInsideTheBrelFolder) {
  BrelTreeFixture f;
  f.file("plugins/cache/m/a/1/p.json", "{}");
  f.file("plugins/cache/m/b/1/p.json", "{}");
  std::string inside = (f.brel / "plugins/cache/m/a/1").string();
  // Covers the ways an entry can drop out: a path that merely shares the prefix ".brel", an empty
  // list, a path that is a number, and a folder that does not exist. "a@m" stays although its
  // second install is elsewhere. Both accepted plugins use one folder, so equal paths are not
  // merged.
  f.brel_plugins({{"plugins",
                   {{"b@m", {{{"installPath", inside}}}},
                    {"a@m", {{{"installPath", inside}}, {{"installPath", "/elsewhere"}}}},
                    {"outside@m", {{{"installPath", f.home.string() + "/.brelx/p"}}}},
                    {"empty@m", json::array()},
                    {"noversion@m", {{{"installPath", 5}}}},
                    {"gone@m", {{{"installPath", (f.brel / "plugins/cache/m/gone").string()}}}}}}});
  ImportScan scan = scan_brel_folder(f.dirs());
  EXPECT_EQ(item_ids(scan), (std::vector<std::string>{"plugin:a@m", "plugin:b@m"}))
      << "keys in byte order, ids never a path";
}

TEST(TreeSize, CountsLinksAsThemselvesAndSkipsWhatCannotBeRead) {
  BrelTreeFixture f;
  fs::path root = f.folder("t");
  write_file(root / "a", "12345");
  write_file(root / "deep/er/b", "123");
  write_file(f.dir / "big", std::string(1000, 'x'));
  fs::create_symlink(f.dir / "big", root / "link");
  fs::create_directory_symlink(f.dir.path(), root / "up");  // never followed
  // On Linux a link's own size is the length of its target text, which read_symlink returns. The
  // expected total is therefore 5 + 3 plus those two lengths; following "link" would add 1000
  // instead, and following "up" would lead back into the tree.
  std::uint64_t link_sizes = fs::read_symlink(root / "link").native().size() +
                             fs::read_symlink(root / "up").native().size();
  EXPECT_EQ(tree_size(root), 8u + link_sizes);
  // A missing folder counts as 0 bytes instead of raising an error.
  EXPECT_EQ(tree_size(f.dir / "missing"), 0u);
}

TEST(ListEntryNames, LeavesOutBackupsAndNonFolders) {
  BrelTreeFixture f;
  fs::path root = f.folder("l");
  write_file(root / "keep", "");
  write_file(root / "old.bak", "");
  // Here ".bak" stands in the middle of the name, so a check of the ending alone would let this
  // folder through.
  fs::create_directories(root / "x.bak.d");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root / "sub", root / "linked");
  auto names = list_entry_names(root);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep", "linked", "sub"}));
  // The link counts as a folder because its target is one, while the plain file "keep" drops out
  // of this list.
  auto folders = list_subfolders(root);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"linked", "sub"}));
  EXPECT_TRUE(list_entry_names(root / "missing").empty());
}

TEST(ReadJsonOrNull, GivesNullForWhatIsNotAJsonDocument) {
  BrelTreeFixture f;
  struct Case {
    const char* name;
    std::string bytes;
    bool is_null;
  } cases[] = {
      {"ok", R"({"a":1})", false},
      {"broken", "{", true},
      {"latin1", "\"\xe9\"", true},
      {"deep", std::string(300, '[') + std::string(300, ']'), true},
  };
  // The latin1 case is a quoted string whose byte 0xE9 is not valid UTF-8. The deep case is
  // well-formed JSON with 300 nested arrays, so its null result shows a depth limit below 300.
  for (const auto& c : cases) {
    write_file(f.dir / c.name, c.bytes);
    EXPECT_EQ(read_json_or_null(f.dir / c.name).is_null(), c.is_null) << c.name;
  }
  EXPECT_TRUE(read_json_or_null(f.dir / "missing").is_null());
}
