/*
 * Checks how a tool's status row is worked out from what is on disk: tools.json, the tracked
 * files, the agent's plugin record and the graft programs. Most tests run a table of cases,
 * writing those inputs into a scratch World and comparing the resulting ToolStatus. Some state
 * outlives a World because it belongs to the process: the remembered graft version, the pending
 * restarts and the list of tools already logged as unpinned. Tests that depend on the version or
 * the list call the matching forget function first.
 */
#include <gtest/gtest.h>

#include "src/tools/registry.hpp"
#include "src/tools/status.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun::tools;
using tools_test::World;
using tools_test::write_file;
using tools_test::write_script;

namespace {

// The lookup result is dereferenced unchecked, so `id` must be one of the table's four ids.
ToolManifest row(const char* id) {
  return *find_tool(id);
}

// Reads tools.json again on every call, so a test can change the file between two calls and see
// the effect.
ToolStatus status_of(const World& w, const char* id, std::optional<fs::path> home) {
  auto registry = read_registry(w.config / kRegistryFile);
  return tool_status(w.config, home, row(id), registry.tools);
}

}  // namespace

TEST(ToolTable, FourRowsInOrderAndLookup) {
  auto rows = tool_manifests();
  // Other tests index the rows by position, such as rows[3] for brel-plugins, so the order is part
  // of the contract.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "rtk");
  EXPECT_EQ(rows[1].id, "ponytail");
  EXPECT_EQ(rows[2].id, "graft");
  EXPECT_EQ(rows[3].id, "brel-plugins");
  EXPECT_EQ(rows[3].plugin()->spec, "mcps@quorvalinth-brel-plugins");
  EXPECT_EQ(find_tool("foo").error(), "ferramenta desconhecida: foo");
  // Ids match by exact letter case.
  EXPECT_FALSE(find_tool("RTK"));
}

TEST(ToolsStatus, RegistryValidityAndWarnings) {
  struct Case {
    const char* content;  // nullptr: no file
    std::size_t warnings;
  };
  // A missing file and one without "tools" are both valid and read as empty. A missing "version"
  // makes the file invalid even though its list is well formed.
  const Case cases[] = {
      {nullptr, 0}, {R"({"version":1})", 0}, {R"({"tools":[]})", 1}, {"not json", 1}};
  for (const auto& c : cases) {
    World w;
    tools_test::LogCapture log(w.tmp / "logs");
    if (c.content) write_file(w.config / kRegistryFile, c.content);
    auto rows = all_tool_status(w.config, w.home);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_FALSE(rows[0].installed);
    auto warnings = log.warnings();
    // An invalid file gives one warning for the whole call, not one for each of the four rows.
    ASSERT_EQ(warnings.size(), c.warnings) << (c.content ? c.content : "(none)");
    if (c.warnings) {
      // The comparison stops at "error=" because the text after it depends on the parser.
      const std::string start =
          "tools.registry.invalid path=" + (w.config / kRegistryFile).string() + " error=";
      EXPECT_EQ(warnings[0].rfind(start, 0), 0u);
    }
  }
}

TEST(ToolsStatus, BinaryInstalledFollowsTrackedFiles) {
  struct Case {
    const char* files;  // the "files" array of rtk's entry
    bool link = false;  // bin/rtk is a link to a regular file
    bool installed;
  };
  // An entry with no files counts as installed, and a link to a regular file counts as present.
  // The paths with dot steps and the absolute path do lead to the existing bin/rtk, yet they read
  // as not installed, because a record must be a plain relative path. The digest "x" matches
  // nothing: status looks at presence, not content.
  const Case cases[] = {
      {R"([])", false, true},
      {R"([{"path":"bin/rtk","sha256":"x"}])", false, true},
      {R"([{"path":"bin/rtk","sha256":"x"}])", true, true},
      {R"([{"path":"bin/missing","sha256":"x"}])", false, false},
      {R"([{"path":"bin/../bin/rtk","sha256":"x"}])", false, false},
      {R"([{"path":"./bin/rtk","sha256":"x"}])", false, false},
      {R"([{"path":"","sha256":"x"}])", false, false},
      {"ABS", false, false},
  };
  for (const auto& c : cases) {
    World w;
    fs::create_directories(w.config / "bin");
    if (c.link) {
      write_file(w.tmp / "real-rtk", "x");
      fs::create_symlink(w.tmp / "real-rtk", w.config / "bin" / "rtk");
    } else {
      write_file(w.config / "bin" / "rtk", "x");
    }
    std::string files = c.files;
    // The absolute path depends on this case's World, so the table holds a marker that is replaced
    // here.
    if (files == "ABS")
      files = R"([{"path":")" + (w.config / "bin" / "rtk").string() + R"(","sha256":"x"}])";
    // The second rtk entry tracks a file that does not exist. With duplicate ids the first entry
    // decides; otherwise the installed cases would fail.
    write_file(w.config / kRegistryFile,
               R"({"version":1,"tools":[{"id":"rtk","files":)" + files +
                   R"(},{"id":"rtk","files":[{"path":"nowhere","sha256":"x"}]}]})");
    auto s = status_of(w, "rtk", w.home);
    EXPECT_EQ(s.installed, c.installed) << files;
    EXPECT_FALSE(s.third_party);
    EXPECT_FALSE(s.detail);
  }
}

TEST(ToolsStatus, PluginStateFromTheAgentsRecord) {
  struct Case {
    std::string content;  // "" : no file
    PluginState state;
  };
  World probe;  // only for the folder names below
  const std::string dir = (probe.tmp / "plugin-dir").string();
  const std::string file = (probe.tmp / "plugin-file").string();
  // Absent means there is no usable record: no file, bad JSON, no such key, an empty list, or an
  // installPath that is missing or not a string. Keys match by exact letter case. Incomplete means
  // there is a path but it is relative, empty or not a folder. The last case shows that the first
  // record decides, since "x" in the second would be incomplete.
  const Case cases[] = {
      {"", PluginState::Absent},
      {"not json", PluginState::Absent},
      {R"({"plugins":{}})", PluginState::Absent},
      {R"({"plugins":{"ponytail@ponytail":[]}})", PluginState::Absent},
      {R"({"plugins":{"ponytail@ponytail":[{"scope":"user"}]}})", PluginState::Absent},
      {R"({"plugins":{"ponytail@ponytail":[{"installPath":7}]}})", PluginState::Absent},
      {R"({"plugins":{"Ponytail@ponytail":[{"installPath":")" + dir + R"("}]}})",
       PluginState::Absent},
      {R"({"plugins":{"ponytail@ponytail":[{"installPath":"rel/dir"}]}})", PluginState::Incomplete},
      {R"({"plugins":{"ponytail@ponytail":[{"installPath":""}]}})", PluginState::Incomplete},
      {R"({"plugins":{"ponytail@ponytail":[{"installPath":")" + file + R"("}]}})",
       PluginState::Incomplete},
      {R"({"plugins":{"ponytail@ponytail":[{"installPath":")" + dir +
           R"("},{"installPath":"x"}]}})",
       PluginState::Installed},
  };
  fs::create_directories(dir);
  write_file(file, "x");
  for (const auto& c : cases) {
    // One World serves all the cases, so the previous record has to go; otherwise the case without
    // a file would read it. Removing a file that is not there is no error.
    fs::remove(probe.config / "plugins" / "installed_plugins.json");
    if (!c.content.empty())
      write_file(probe.config / "plugins" / "installed_plugins.json", c.content);
    EXPECT_EQ(plugin_state(probe.config, "ponytail@ponytail"), c.state) << c.content;
    // No tools.json is ever written here, so a plugin's installed state follows from the agent's
    // record alone.
    auto s = status_of(probe, "ponytail", probe.home);
    EXPECT_EQ(s.installed, c.state == PluginState::Installed) << c.content;
    if (c.state == PluginState::Incomplete) {
      EXPECT_EQ(s.detail, "instalação incompleta: Instalar repara");
    } else {
      EXPECT_FALSE(s.detail) << c.content;
    }
  }
  // The third-party mark and notice belong to the tool, not to its state: they appear even though
  // this plugin has no record.
  auto third = status_of(probe, "brel-plugins", probe.home);
  EXPECT_TRUE(third.third_party);
  EXPECT_EQ(third.detail, "código de terceiros: veja o conteúdo antes de ligar");
}

TEST(ToolsStatus, GraftRows) {
  struct Case {
    bool app, user, entry;
    const char* detail;
    const char* version;
  };
  // The registry entry alone decides `installed`; the programs found choose the detail and the
  // version. With an entry, the app's copy wins over the user's. Without one, the user's copy is
  // reported as not yet linked, even beside an app copy. An entry with neither program reads as
  // not found.
  const Case cases[] = {
      {true, false, true,
       "instalado pelo app em ~/.kestrun/graft; ao remover, a memória (profiles) fica", "0.3.1"},
      {true, true, true,
       "instalado pelo app em ~/.kestrun/graft; ao remover, a memória (profiles) fica", "0.3.1"},
      {true, true, false, "instalado nesta máquina, ainda não ligado ao app", "0.3.1"},
      {true, false, false, "o app baixa o graft e o modelo (cerca de 640 MB)", "0.3.1"},
      {false, false, true, "não encontrado em ~/.graft/bin", "0.3.1"},
      {false, false, false, "o app baixa o graft e o modelo (cerca de 640 MB)", "0.3.1"},
      {false, true, true, "ligado: as sessões recebem o contexto do grafo", "0.9.2"},
      {false, true, false, "instalado nesta máquina, ainda não ligado ao app", "0.9.2"},
  };
  for (const auto& c : cases) {
    World w;
    // Prints 1.0.0 while the expected rows say 0.3.1, which shows that the app's copy is not asked
    // for its version.
    if (c.app) write_script(w.config / "graft" / "bin" / "graft", "echo 'graft version 1.0.0'\n");
    if (c.user)
      write_script(w.home / ".graft" / "bin" / "graft", "echo 'graft version 0.9.2 (build 7)'\n");
    if (c.entry) write_file(w.config / kRegistryFile, R"({"version":1,"tools":[{"id":"graft"}]})");
    auto s = status_of(w, "graft", w.home);
    EXPECT_EQ(s.installed, c.entry);
    EXPECT_EQ(s.detail, c.detail) << c.app << c.user << c.entry;
    EXPECT_EQ(s.version, c.version) << c.app << c.user << c.entry;
  }
  // Without a home nothing is looked up beside the current folder.
  World w;
  EXPECT_FALSE(user_graft_binary(std::nullopt));
  EXPECT_EQ(status_of(w, "graft", std::nullopt).detail,
            "o app baixa o graft e o modelo (cerca de 640 MB)");
}

TEST(GraftVersion, FirstDigitWordAndThirtySecondMemory) {
  World w;
  const fs::path count = w.tmp / "runs";
  const fs::path program = w.tmp / "graft";
  // Each run adds a line to the count file, so the test can tell a remembered answer from a new
  // run. What it prints comes from the environment and can change without rewriting the script.
  write_script(program, "echo run >> '" + count.string() + "'\necho \"$GRAFT_SAYS\"\n");
  auto runs = [&] {
    auto text = tools_test::read_file(count);
    return std::count(text.begin(), text.end(), '\n');
  };
  struct Case {
    const char* says;
    const char* version;  // nullptr: none
  };
  // The version is the first word that starts with a digit. "v1" starts with a letter and is
  // passed over. U+3000, the ideographic space, separates words too, so "2.0-rc1" stands apart
  // from "x" and is taken whole.
  const Case cases[] = {{"graft version 0.9.2 (build 7)", "0.9.2"},
                        {"dev", nullptr},
                        {"v1 x\u3000"
                         "2.0-rc1",
                         "2.0-rc1"}};
  for (const auto& c : cases) {
    // The program path is the same in every case, so without this the answer of the case before
    // would come back.
    forget_graft_version();
    w.env.set("GRAFT_SAYS", c.says);
    auto v = graft_version(program);
    EXPECT_EQ(v.has_value(), c.version != nullptr) << c.says;
    if (c.version && v) {
      EXPECT_EQ(*v, c.version);
    }
  }

  forget_graft_version();
  w.env.set("GRAFT_SAYS", "graft 1.2.3");
  // Later times are computed from this one and passed in, so the thirty seconds are tested without
  // waiting.
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = runs();
  EXPECT_EQ(graft_version_at(program, t0), "1.2.3");
  w.env.set("GRAFT_SAYS", "graft 9.9.9");
  EXPECT_EQ(graft_version_at(program, t0 + std::chrono::seconds(10)), "1.2.3");
  // One millisecond short of the limit, the old answer still stands although the program would now
  // say 9.9.9.
  EXPECT_EQ(graft_version_at(program, t0 + std::chrono::milliseconds(29999)), "1.2.3");
  EXPECT_EQ(runs(), before + 1);
  // The age counts from the run, not from the last read: this is about ten seconds after the
  // previous call but forty after the run, so the program runs again.
  EXPECT_EQ(graft_version_at(program, t0 + std::chrono::seconds(40)), "9.9.9");
  EXPECT_EQ(runs(), before + 2);
  // A program that fails gives none.
  forget_graft_version();
  // The output holds a good version, but the exit code of 3 discards it.
  write_script(program, "echo 1.0; exit 3\n");
  EXPECT_FALSE(graft_version(program));
  // Clears the process-wide memory so that nothing from this program reaches a later test.
  forget_graft_version();
}

TEST(ToolsStatus, NeedsRestartOnlyWhileInstalled) {
  World w;
  add_restart_pending("rtk");
  // Marking the same tool twice is harmless.
  add_restart_pending("rtk");
  EXPECT_TRUE(restart_pending("rtk"));
  // The mark is there, but without an entry in tools.json the row does not show it.
  EXPECT_FALSE(status_of(w, "rtk", w.home).needs_restart);
  write_file(w.config / kRegistryFile, R"({"version":1,"tools":[{"id":"rtk"}]})");
  auto s = status_of(w, "rtk", w.home);
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.needs_restart);
  // Comparing the dumped text of an ordered object fixes the key order too, and shows that
  // "detail" and "unavailable" are left out when they have no value rather than written as null.
  EXPECT_EQ(s.to_json().dump(), nlohmann::ordered_json({{"id", "rtk"},
                                                        {"name", "RTK"},
                                                        {"purpose", s.purpose},
                                                        {"license", "Apache-2.0"},
                                                        {"source", s.source},
                                                        {"version", "1.1.0"},
                                                        {"installed", true},
                                                        {"needsRestart", true},
                                                        {"thirdParty", false}})
                                    .dump());
}

// A tool whose download this build cannot check is not offered: its row says
// why in the user's words, and the log names what is missing, once.
TEST(ToolsStatus, UnpinnedToolsAreNotOffered) {
  const std::string why =
      "Esta versão do app ainda não instala esta ferramenta: faltam nela os dados para conferir o "
      "download, e o app não instala nada sem conferir.";
  // Starts from the built-in settings and fills in what a download is checked against. The values
  // are made up and need only the right shape: 64 characters for a SHA-256, 40 for a commit.
  // Nothing is downloaded here.
  ToolSettings pinned = ToolSettings::builtin();
  pinned.rtk.linux.size = 10;
  pinned.rtk.linux.sha256 = std::string(64, 'a');
  pinned.graft.linux.size = 10;
  pinned.graft.linux.sha256 = std::string(64, 'b');
  pinned.graft_model.size = 10;
  pinned.graft_model.sha256 = std::string(64, 'c');
  pinned.ponytail.commit = std::string(40, 'd');
  pinned.brel_plugins.commit = std::string(40, 'e');
  struct Case {
    const char* id;
    bool pins, installed, user_graft;
    bool offered;
  };
  // Any one of three things makes a tool offered: its pins, an existing entry in tools.json, or,
  // for graft, the user's own copy. That is why an installed rtk without pins still has a normal
  // row.
  const Case cases[] = {
      {"rtk", false, false, false, false},
      {"rtk", true, false, false, true},
      {"rtk", false, true, false, true},
      {"graft", false, false, false, false},
      {"graft", false, false, true, true},
      {"graft", true, false, false, true},
      {"ponytail", false, false, false, false},
      {"ponytail", true, false, false, true},
      {"brel-plugins", false, false, false, false},
      {"brel-plugins", true, false, false, true},
  };
  for (const auto& c : cases) {
    World w;
    // Stays empty for cases without pins, which then run on the settings already in force. When
    // filled, it lasts until the end of this pass.
    std::optional<ScopedToolSettings> scoped;
    if (c.pins) scoped.emplace(pinned);
    if (c.installed)
      write_file(w.config / kRegistryFile,
                 std::string(R"({"version":1,"tools":[{"id":")") + c.id + R"("}]})");
    if (c.user_graft) write_script(w.home / ".graft" / "bin" / "graft", "echo 'graft 0.9.2'\n");
    auto s = status_of(w, c.id, w.home);
    const std::string label = std::string(c.id) + " pins=" + (c.pins ? "1" : "0") +
                              " installed=" + (c.installed ? "1" : "0");
    EXPECT_EQ(s.unavailable, c.offered ? std::nullopt : std::optional<std::string>(why)) << label;
    EXPECT_EQ(s.to_json().contains("unavailable"), !c.offered) << label;
  }

  World w;
  tools_test::LogCapture log(w.tmp / "logs");
  // The once-only memory belongs to the process, and the cases above have already asked for these
  // rows, so it has to be cleared before counting.
  forget_unpinned_logged();
  all_tool_status(w.config, w.home);
  // The second pass must add nothing: two passes over four tools still give four messages.
  all_tool_status(w.config, w.home);
  auto infos = log.messages("info");
  std::vector<std::string> unpinned;
  for (const auto& m : infos)
    if (m.rfind("tools.unpinned ", 0) == 0) unpinned.push_back(m);
  ASSERT_EQ(unpinned.size(), 4u);
  EXPECT_EQ(unpinned[0].rfind("tools.unpinned id=rtk missing=size and sha256 of https://", 0), 0u);
  EXPECT_EQ(unpinned[3],
            "tools.unpinned id=brel-plugins missing=commit of the quorvalinth/brel-plugins "
            "marketplace");
}
