/*
 * Checks how a plugin is installed from a marketplace clone whose commit must equal a pinned one.
 * Each test builds its own World, puts registration files and clones in it, and then compares the
 * result with the agent calls the World recorded. The path under test finds a registered
 * marketplace or has the agent add one, reads the clone's commit, compares it with the pin, checks
 * the catalogue, and only then asks the agent to install. A marketplace added by the attempt is
 * removed again on a commit mismatch, while one that was already registered stays.
 */
#include <gtest/gtest.h>

#include "src/tools/marketplace.hpp"
#include "src/tools/plugins.hpp"
#include "src/tools/status.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun::tools;
using tools_test::World;
using tools_test::write_file;

namespace {

// Forty hex digits, written straight into HEAD as a detached commit, so the hand-made clones need
// no git repository behind them.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

fs::path clone_dir(const World& w, const std::string& name) {
  return w.config / "plugins" / "cache" / "marketplaces" / name;
}

// A marketplace the agent already has, under `name`, with a hand-made clone at
// kCommit whose catalogue is `catalog` and which holds plugins/ponytail.
fs::path given_marketplace(const World& w, const std::string& name, const std::string& catalog,
                           const std::string& source_uri = "ponytail-dev/ponytail") {
  // Name and address are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  write_file(w.config / "marketplaces.json", R"({"marketplaces":[{"name":")" + name +
                                                 R"(","sourceUri":")" + source_uri + R"("}]})");
  const fs::path clone = clone_dir(w, name);
  write_file(clone / ".git" / "HEAD", kCommit + "\n");
  write_file(clone / ".brel-plugin" / "marketplace.json", catalog);
  write_file(clone / "plugins" / "ponytail" / "README.md", "x");
  return clone;
}

// source_json is pasted as raw JSON, so a case can pass a string, an object or a number. The
// plugin listed first has a valid source: code that took the first entry instead of looking up the
// name would let the bad sources through.
std::string catalog_with_source(const std::string& source_json,
                                const std::string& metadata = "null") {
  return R"({"name":"ponytail","metadata":)" + metadata +
         R"(,"plugins":[{"name":"other","source":"./plugins/ponytail"},{"name":"ponytail","source":)" +
         source_json + "}]}";
}

// The override ends with this function, but the manifest is returned by value and keeps the commit
// it was built with.
ToolManifest pinned_ponytail(const std::string& commit) {
  ToolSettings settings = tool_settings();
  settings.ponytail.commit = commit;
  ScopedToolSettings scoped(settings);
  return *find_tool("ponytail");
}

}  // namespace

TEST(CloneCommit, ReadsHeadLooseAndPackedReferences) {
  struct Case {
    std::string head;
    std::vector<std::pair<std::string, std::string>> files;  // under .git
    std::optional<std::string> commit;
  };
  // Surrounding blanks are trimmed and a loose reference is read from its own file. In packed-refs
  // the comment line and the peeled line starting with ^ are skipped, and the first match wins, so
  // the result is bbbb and not dddd. The reference refs/../../secret leads from .git to a file in
  // the clone that this case really creates, so it is refused for its form and not because nothing
  // is there.
  const Case cases[] = {
      {"  abc123\n", {}, "abc123"},
      {"ref: refs/heads/main\n", {{"refs/heads/main", "loose111\n"}}, "loose111"},
      {"ref: refs/heads/main\n",
       {{"packed-refs",
         "# pack-refs with: peeled fully-peeled sorted\n"
         "aaaa refs/heads/other\n"
         "bbbb refs/heads/main\n"
         "^cccc\n"
         "dddd refs/heads/main\n"}},
       "bbbb"},
      {"ref: refs/heads/main\n", {{"packed-refs", "aaaa refs/heads/other\n^bbbb\n"}}, std::nullopt},
      {"ref: refs/heads/main\n", {}, std::nullopt},
      {"ref: refs/../../secret\n", {{"refs/../../secret", "x\n"}}, std::nullopt},
      {"ref: /etc/hostname\n", {}, std::nullopt},
  };
  // A new World for each case keeps reference files of one case from answering the next.
  for (const auto& c : cases) {
    World w;
    const fs::path clone = w.tmp / "clone";
    write_file(clone / ".git" / "HEAD", c.head);
    for (const auto& [rel, text] : c.files) write_file(clone / ".git" / rel, text);
    write_file(w.tmp / "secret", "leaked\n");
    EXPECT_EQ(clone_commit(clone), c.commit) << c.head;
  }
  World w;
  EXPECT_FALSE(clone_commit(w.tmp / "no-clone"));
}

TEST(FindMarketplace, ByNameOrRepository) {
  World w;
  const ToolManifest manifest = *find_tool("ponytail");
  // This refers into manifest, which is therefore kept in a named variable for the whole test.
  const PluginKind& pony = *manifest.plugin();
  EXPECT_FALSE(find_marketplace(w.config, pony));
  write_file(
      w.config / "marketplaces.json",
      R"({"marketplaces":[{"name":"x","sourceUri":"a/b"},{"name":"mine","sourceUri":"PonyTail-Dev/PONYTAIL"},{"name":"ponytail"}]})");
  // The second entry matches by repository, ignoring case, and the third by name. The earlier one
  // wins, and its clone folder follows the registered name, not the manifest's.
  auto found = find_marketplace(w.config, pony);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "mine");
  EXPECT_EQ(found->clone, clone_dir(w, "mine"));
  // The marketplace found is called "mine", so it is not claimed as belonging to the tool.
  EXPECT_TRUE(adopt_plugin_entry(w.config, *find_tool("ponytail")).marketplaces.empty());
  write_file(w.config / "marketplaces.json", R"({"marketplaces":[{"name":"ponytail"}]})");
  auto adopted = adopt_plugin_entry(w.config, *find_tool("ponytail"));
  EXPECT_EQ(adopted.plugins, std::vector<std::string>{"ponytail@ponytail"});
  EXPECT_EQ(adopted.marketplaces, std::vector<std::string>{"ponytail"});
  // Nothing in the config folder states a version, so it comes from the manifest.
  EXPECT_EQ(adopted.version, "5.3.3");
  write_file(w.config / "marketplaces.json",
             R"({"marketplaces":[{"name":"ponytail","name":"x"}]})");
  // A repeated key makes the whole file unreadable, which counts as having no marketplaces.
  EXPECT_FALSE(find_marketplace(w.config, pony));
}

TEST(InstallPlugin, AddedMarketplaceIsRemovedAfterACommitMismatch) {
  World w;
  const std::string head =
      tools_test::make_marketplace_repo(w.repos, "ponytail-dev/ponytail", "ponytail", "ponytail");
  const std::string pin(40, 'f');
  auto r = install_plugin(w.config, pinned_ponytail(pin), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ponytail: o clone está em " + head + ", o manifesto fixa " + pin);
  // The clone exists only after the add, so the mismatch is found afterwards and has to be undone.
  // No install call may appear between the two.
  EXPECT_EQ(w.plugin_calls(),
            (std::vector<std::string>{"plugin marketplace add ponytail-dev/ponytail",
                                      "plugin marketplace remove ponytail"}));
  EXPECT_FALSE(find_marketplace(w.config, *pinned_ponytail(pin).plugin()));
}

// A blank pin can match no clone: nothing is cloned, registered or installed,
// whether or not the agent already has the marketplace.
TEST(InstallPlugin, ABlankCommitPinRefusesBeforeTheAgentClones) {
  // The second pin is only whitespace, so a pin is judged blank after trimming.
  for (const std::string pin : {"", "  \n"}) {
    for (bool registered : {false, true}) {
      World w;
      tools_test::make_marketplace_repo(w.repos, "ponytail-dev/ponytail", "ponytail", "ponytail");
      if (registered)
        given_marketplace(w, "ponytail", catalog_with_source(R"("./plugins/ponytail")"));
      auto r = install_plugin(w.config, pinned_ponytail(pin), false);
      ASSERT_FALSE(r) << registered;
      EXPECT_EQ(r.error(), "Ponytail não tem commit fixado; nada foi clonado");
      EXPECT_TRUE(w.plugin_calls().empty()) << registered;
      // With a registered marketplace the helper made this folder itself, so its absence can be
      // checked only in the other case.
      if (!registered) {
        EXPECT_FALSE(fs::exists(clone_dir(w, "ponytail")));
      }
    }
  }
  // The built-in settings carry no commit yet: both plugin tools refuse.
  for (const char* id : {"ponytail", "brel-plugins"}) {
    World w;
    auto r = install_plugin(w.config, *find_tool(id), false);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().ends_with(" não tem commit fixado; nada foi clonado")) << r.error();
    EXPECT_TRUE(w.plugin_calls().empty()) << id;
  }
}

TEST(InstallPlugin, AddsChecksAndInstallsAtThePinnedCommit) {
  World w;
  const std::string head =
      tools_test::make_marketplace_repo(w.repos, "ponytail-dev/ponytail", "ponytail", "ponytail");
  // The pin is given in upper case while git writes lower case: the comparison must ignore case.
  std::string upper = head;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto entry = install_plugin(w.config, pinned_ponytail(upper), false);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "ponytail");
  EXPECT_EQ(entry->plugins, std::vector<std::string>{"ponytail@ponytail"});
  EXPECT_EQ(entry->marketplaces, std::vector<std::string>{"ponytail"});
  EXPECT_TRUE(entry->files.empty());
  EXPECT_EQ(w.plugin_calls(),
            (std::vector<std::string>{"plugin marketplace add ponytail-dev/ponytail",
                                      "plugin install ponytail@ponytail"}));
  // The agent's own records are read back, so the success does not rest on the returned entry
  // alone.
  EXPECT_EQ(plugin_state(w.config, "ponytail@ponytail"), PluginState::Installed);
}

TEST(InstallPlugin, ARegisteredMarketplaceIsUsedAndNeverRemoved) {
  World w;
  given_marketplace(w, "ponytail", catalog_with_source(R"("./plugins/ponytail")"));
  auto mismatch = install_plugin(w.config, pinned_ponytail(std::string(40, 'e')), false);
  ASSERT_FALSE(mismatch);
  // Not even a remove call is made, because this attempt did not add the marketplace.
  EXPECT_TRUE(w.plugin_calls().empty());

  auto entry = install_plugin(w.config, pinned_ponytail(kCommit), true);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->marketplaces, std::vector<std::string>{"ponytail"});
  // The third argument turns into --force. No add precedes it, as the marketplace is already
  // registered.
  EXPECT_EQ(w.plugin_calls(), std::vector<std::string>{"plugin install --force ponytail@ponytail"});
}

TEST(InstallPlugin, SameRepositoryUnderAnotherNameIsNotClaimed) {
  World w;
  // The registered address differs from the manifest only in case, and the source has no leading
  // "./"; both are accepted.
  given_marketplace(w, "my-pony", catalog_with_source(R"("plugins/ponytail")"),
                    "PONYTAIL-DEV/Ponytail");
  auto entry = install_plugin(w.config, pinned_ponytail(kCommit), false);
  ASSERT_TRUE(entry) << entry.error();
  // An empty list keeps a marketplace the user named differently out of the tool's record, though
  // the plugin is installed from its clone.
  EXPECT_TRUE(entry->marketplaces.empty());
  EXPECT_EQ(w.plugin_calls(), std::vector<std::string>{"plugin install ponytail@ponytail"});
}

TEST(InstallPlugin, CloneAndCatalogueChecks) {
  struct Case {
    std::string head;     // "" : kCommit
    std::string catalog;  // "" : none at the first candidate
    std::string second;   // the second candidate, "" : none
    std::string error;    // "" : installs
  };
  const std::string unreadable =
      "Ponytail: não consegui ler o commit do clone; instalação desfeita";
  // A catalogue that is broken, or has a repeated key, counts as absent, so the second candidate
  // gets its turn. The plugin root is put before the source: "plugins" and "ponytail" give
  // plugins/ponytail, which exists and installs. With "../outside" and "x" the result is a folder
  // that exists beside the clone and is refused for its place.
  const Case cases[] = {
      {"ref: refs/../../x\n", catalog_with_source(R"("./plugins/ponytail")"), "", unreadable},
      {"ref: /x\n", catalog_with_source(R"("./plugins/ponytail")"), "", unreadable},
      {"", "{not json", catalog_with_source(R"("./plugins/ponytail")"), ""},
      {"", "", "", "ponytail: marketplace.json ausente no clone"},
      {"", R"({"plugins":[{"name":"ponytail","name":"x","source":"."}]})", "",
       "ponytail: marketplace.json ausente no clone"},
      {"", R"({"plugins":[{"name":"other","source":"."}]})", "",
       "ponytail: o catálogo do clone não lista ponytail"},
      {"", catalog_with_source(R"({"source":"github","repo":"x/y"})"), "",
       "ponytail: ponytail vem de uma origem remota no catálogo; só caminho local é aceito"},
      {"", catalog_with_source("7"), "",
       "ponytail: ponytail vem de uma origem remota no catálogo; só caminho local é aceito"},
      {"", catalog_with_source(R"("../x")"), "",
       "ponytail: origem inválida para ponytail no catálogo"},
      {"", catalog_with_source(R"("/x")"), "",
       "ponytail: origem inválida para ponytail no catálogo"},
      {"", catalog_with_source(R"("x")", R"({"pluginRoot":"../outside"})"), "",
       "ponytail: ponytail está fora do clone"},
      {"", catalog_with_source(R"("missing")"), "", "ponytail: ponytail está fora do clone"},
      {"", catalog_with_source(R"("ponytail")", R"({"pluginRoot":"plugins"})"), "", ""},
      {"", catalog_with_source(R"("./plugins/ponytail")"), "", ""},
  };
  for (const auto& c : cases) {
    World w;
    const fs::path clone = given_marketplace(w, "ponytail", "");
    // The helper wrote an empty catalogue. It is removed so that a case without one meets a
    // missing file, not an empty one.
    fs::remove(clone / ".brel-plugin" / "marketplace.json");
    if (!c.catalog.empty()) write_file(clone / ".brel-plugin" / "marketplace.json", c.catalog);
    if (!c.second.empty()) write_file(clone / ".claude-plugin" / "marketplace.json", c.second);
    if (!c.head.empty()) write_file(clone / ".git" / "HEAD", c.head);
    write_file(w.tmp / "x" / "README.md", "outside");
    // Creates the target of the "../outside" case, so that case cannot pass merely because the
    // folder is missing.
    write_file(clone / ".." / "outside" / "x" / "README.md", "outside");
    auto r = install_plugin(w.config, pinned_ponytail(kCommit), false);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.catalog << ": " << (r ? "" : r.error());
      EXPECT_EQ(w.plugin_calls(), std::vector<std::string>{"plugin install ponytail@ponytail"});
    } else {
      ASSERT_FALSE(r) << c.catalog;
      EXPECT_EQ(r.error(), c.error) << c.catalog;
      // A refused clone must never reach the agent, and the marketplace was registered beforehand,
      // so there is nothing to remove either.
      EXPECT_TRUE(w.plugin_calls().empty()) << c.catalog;
    }
  }
}

TEST(InstallPlugin, NoCloneAndNoAgent) {
  World w;
  write_file(w.config / "marketplaces.json", R"({"marketplaces":[{"name":"ponytail"}]})");
  EXPECT_EQ(install_plugin(w.config, pinned_ponytail(kCommit), false).error(),
            "Ponytail: não achei o clone para conferir o commit; instalação desfeita");
  // The clone is still missing, yet the error is now about the agent: its program is looked up
  // before the clone is examined.
  w.env.set("KESTRUN_BREL_PATH", (w.tmp / "none").string());
  EXPECT_EQ(install_plugin(w.config, pinned_ponytail(kCommit), false).error(),
            "motor brel não encontrado");
  // A failing add is the error, with nothing to undo.
  World v;
  v.env.set("BREL_STANDIN_PLUGIN_FAIL", "add")
      .set("BREL_STANDIN_EXIT_CODE", "2")
      .set("BREL_STANDIN_STDERR_TEXT", "no network");
  EXPECT_EQ(install_plugin(v.config, pinned_ponytail(kCommit), false).error(),
            "`brel plugin marketplace add ponytail-dev/ponytail` terminou com Some(2): no network");
  EXPECT_EQ(v.plugin_calls(),
            std::vector<std::string>{"plugin marketplace add ponytail-dev/ponytail"});
}
