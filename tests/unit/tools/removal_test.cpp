#include <gtest/gtest.h>

#include "core/files/digest.hpp"
#include "src/tools/registry.hpp"
#include "src/tools/removal.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun::tools;
using kestrun::sha256_hex;
using tools_test::read_file;
using tools_test::World;
using tools_test::write_file;

namespace {

// rtk's entry tracking the given files (path, content written, digest recorded).
void install_rtk_files(const World& w,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& extra = "") {
  // The JSON is pasted together without escaping, so paths must hold no quote or backslash.
  // `extra` lands straight after the files array and must start with its own comma, as in
  // ,"plugins":["ponytail@ponytail"].
  std::string list;
  for (const auto& [path, content] : files) {
    // File and digest come from the same content, so they match at first; a test that wants a
    // mismatch edits the file afterwards.
    write_file(w.config / path, content);
    if (!list.empty()) list += ",";
    list += R"({"path":")" + path + R"(","sha256":")" + sha256_hex(content) + R"("})";
  }
  // The graft entry is a bystander: a removal that drops rtk leaves one entry, one that stops
  // early leaves two. The whole file is rewritten, so a test may call this again to start over.
  write_file(
      w.config / kRegistryFile,
      R"({"version":1,"tools":[{"id":"graft"},{"id":"rtk","files":[)" + list + "]" + extra + "}]}");
}

// Gives the agent a record of ponytail whose install path is absolute and exists, which is what
// makes it count as installed. tools.json gets no entry, so a removal has to adopt the plugin from
// this record.
void write_installed_ponytail(const World& w) {
  fs::create_directories(w.tmp / "pony");
  write_file(w.config / "plugins" / "installed_plugins.json",
             R"({"plugins":{"ponytail@ponytail":[{"installPath":")" + (w.tmp / "pony").string() +
                 R"("}]}})");
}

}  // namespace

TEST(ToolRemoval, UnknownIdAndNothingInstalled) {
  World w;
  EXPECT_EQ(uninstall_tool(w.config, w.home, "foo").error(), "ferramenta desconhecida: foo");
  auto s = uninstall_tool(w.config, w.home, "rtk");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->installed);
  // Removing something that was never installed succeeds and must not create a registry as a side
  // effect.
  EXPECT_FALSE(fs::exists(w.config / kRegistryFile));
}

TEST(ToolRemoval, DeletesUnchangedFilesAndDropsTheEntry) {
  World w;
  install_rtk_files(w, {{"bin/rtk", "program"}, {"agent/extensions/rtk.ts", "ext"}});
  // A digest recorded in upper case still matches; a file already gone is skipped.
  std::string text = read_file(w.config / kRegistryFile);
  // The digest occurs once in the text, so replacing the first match changes the bin/rtk record
  // and nothing else.
  const std::string lower = sha256_hex(std::string("program"));
  std::string upper = lower;
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text.replace(text.find(lower), lower.size(), upper);
  write_file(w.config / kRegistryFile, text);
  fs::remove(w.config / "agent/extensions/rtk.ts");
  // Shares a folder with a tracked file but has no record, so it has to survive.
  write_file(w.config / "bin" / "untracked", "mine");

  auto s = uninstall_tool(w.config, w.home, "rtk");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->installed);
  EXPECT_FALSE(fs::exists(w.config / "bin" / "rtk"));
  EXPECT_TRUE(fs::exists(w.config / "bin" / "untracked"));
  // The folder is empty by now, yet it stays: removal deletes recorded files, not the folders
  // around them.
  EXPECT_TRUE(fs::is_directory(w.config / "agent" / "extensions"));
  auto registry = read_registry(w.config / kRegistryFile);
  ASSERT_EQ(registry.tools.size(), 1u);
  EXPECT_EQ(registry.tools[0].id, "graft");
}

TEST(ToolRemoval, StopsAtAnEditedFileKeepingTheEntry) {
  World w;
  // The order matters: files are taken as recorded, so bin/rtk is deleted, bin/helper stops the
  // run and bin/last is never reached.
  install_rtk_files(w, {{"bin/rtk", "program"}, {"bin/helper", "helper"}, {"bin/last", "last"}});
  write_file(w.config / "bin" / "helper", "edited by the user");
  auto r = uninstall_tool(w.config, w.home, "rtk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (w.config / "bin" / "helper").string() +
                           ": o conteúdo mudou desde a instalação; não apago");
  EXPECT_FALSE(fs::exists(w.config / "bin" / "rtk"));
  EXPECT_EQ(read_file(w.config / "bin" / "helper"), "edited by the user");
  EXPECT_TRUE(fs::exists(w.config / "bin" / "last"));
  // Keeping rtk's entry means bin/last is still tracked. A later attempt can pass over bin/rtk,
  // since a file already gone is skipped.
  EXPECT_EQ(read_registry(w.config / kRegistryFile).tools.size(), 2u);
}

TEST(ToolRemoval, RefusesRecordsThatLeaveTheFolder) {
  struct Case {
    std::string path;
    bool link_out;
    std::string error;
  };
  World w;
  // The first four are refused on the spelling of the path alone: a parent step, a dot step, an
  // empty path and an absolute one. The last is spelled correctly and is refused because its link
  // resolves outside the config folder.
  const Case cases[] = {
      {"../outside", false, "registro inválido: ../outside"},
      {"bin/./rtk", false, "registro inválido: bin/./rtk"},
      {"", false, "registro inválido: "},
      {"/etc/passwd", false, "registro inválido: /etc/passwd"},
      {"bin/link", true, "registro inválido: bin/link aponta para fora de " + w.config.string()},
  };
  // From the config folder, ../outside is exactly this file, so a removal that followed the record
  // would delete it.
  write_file(w.tmp / "outside", "keep");
  for (const auto& c : cases) {
    if (c.link_out) {
      fs::create_directories(w.config / "bin");
      fs::create_symlink(w.tmp / "outside", w.config / "bin" / "link");
    }
    // The recorded digest is that of "keep", the content of the outside file. The digest check
    // would therefore let the deletion through, and the refusal has to come from the path check.
    write_file(w.config / kRegistryFile, R"({"version":1,"tools":[{"id":"rtk","files":[{"path":")" +
                                             c.path + R"(","sha256":")" +
                                             sha256_hex(std::string("keep")) + R"("}]}]})");
    auto r = uninstall_tool(w.config, w.home, "rtk");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(w.tmp / "outside"), "keep");
  }
  // The link itself stays too; a refused record changes nothing on either side of it.
  EXPECT_TRUE(fs::is_symlink(w.config / "bin" / "link"));
  EXPECT_TRUE(w.plugin_calls().empty());
}

TEST(ToolRemoval, AgentRecordsChecksBeforeAnyRun) {
  World w;
  install_rtk_files(w, {{"bin/rtk", "program"}},
                    R"(,"plugins":["ponytail@ponytail","evil@elsewhere"])");
  // ponytail@ponytail is valid and comes first, yet it is not uninstalled: one id outside the
  // catalogue stops the removal before the agent runs at all.
  auto r = uninstall_tool(w.config, w.home, "rtk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "registro inválido: plugin evil@elsewhere fora do catálogo");
  EXPECT_TRUE(w.plugin_calls().empty());

  // Writes bin/rtk and tools.json afresh, so this step does not depend on what the refusal above
  // left behind.
  install_rtk_files(w, {{"bin/rtk", "program"}}, R"(,"marketplaces":["ponytail","other"])");
  EXPECT_EQ(uninstall_tool(w.config, w.home, "rtk").error(),
            "registro inválido: marketplace other fora do catálogo");

  // No agent program: the tracked files are already gone, the entry stays.
  install_rtk_files(w, {{"bin/rtk", "program"}}, R"(,"plugins":["ponytail@ponytail"])");
  // Points the agent's path at a file that does not exist, so the lookup fails rather than the
  // command.
  w.env.set("KESTRUN_BREL_PATH", (w.tmp / "no-agent").string());
  EXPECT_EQ(uninstall_tool(w.config, w.home, "rtk").error(), "motor brel não encontrado");
  EXPECT_FALSE(fs::exists(w.config / "bin" / "rtk"));
  EXPECT_EQ(read_registry(w.config / kRegistryFile).tools.size(), 2u);
  EXPECT_TRUE(w.plugin_calls().empty());
}

TEST(ToolRemoval, AdoptedPluginGoesThroughTheAgent) {
  World w;
  write_installed_ponytail(w);
  write_file(w.config / "marketplaces.json",
             R"({"marketplaces":[{"name":"ponytail","sourceUri":"ponytail-dev/ponytail"}]})");
  auto s = uninstall_tool(w.config, w.home, "ponytail");
  ASSERT_TRUE(s) << s.error();
  // The plugin goes first and its marketplace second; the comparison fixes the order as well as
  // the absence of further calls.
  EXPECT_EQ(w.plugin_calls(), (std::vector<std::string>{"plugin uninstall ponytail@ponytail",
                                                        "plugin marketplace remove ponytail"}));
  EXPECT_FALSE(s->installed);
  // Adoption works from the agent's records in memory and leaves no tools.json behind.
  EXPECT_FALSE(fs::exists(w.config / kRegistryFile));
}

TEST(ToolRemoval, AdoptionClaimsOnlyThePinnedMarketplaceName) {
  World w;
  write_installed_ponytail(w);
  // The source is the same repository in other letter case, but the user registered it as "mine".
  // The plugin is still uninstalled, while that marketplace is not removed.
  write_file(w.config / "marketplaces.json",
             R"({"marketplaces":[{"name":"mine","sourceUri":"PONYTAIL-DEV/Ponytail"}]})");
  ASSERT_TRUE(uninstall_tool(w.config, w.home, "ponytail"));
  EXPECT_EQ(w.plugin_calls(), (std::vector<std::string>{"plugin uninstall ponytail@ponytail"}));
}

TEST(ToolRemoval, IncompletePluginIsLeftAlone) {
  World w;
  // A relative install path makes the plugin incomplete, not installed. Removal then succeeds
  // without running the agent, and the detail says that installing repairs it.
  write_file(w.config / "plugins" / "installed_plugins.json",
             R"({"plugins":{"ponytail@ponytail":[{"installPath":"relative"}]}})");
  auto s = uninstall_tool(w.config, w.home, "ponytail");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->detail, "instalação incompleta: Instalar repara");
  EXPECT_TRUE(w.plugin_calls().empty());
}

TEST(ToolRemoval, AgentCommandFailures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  // The message takes trimmed stderr when there is any and falls back to trimmed stdout: "\n err
  // \n" beside "out" gives "err". An agent killed by a signal has no exit code, hence None with
  // nothing after the colon. A time-out has a message of its own.
  const Case cases[] = {
      {{{"BREL_STANDIN_EXIT_CODE", "1"}, {"BREL_STANDIN_STDOUT_TEXT", "  only on stdout\n"}},
       "`brel plugin uninstall ponytail@ponytail` terminou com Some(1): only on stdout"},
      {{{"BREL_STANDIN_EXIT_CODE", "4"},
        {"BREL_STANDIN_STDOUT_TEXT", "out"},
        {"BREL_STANDIN_STDERR_TEXT", "\n err \n"}},
       "`brel plugin uninstall ponytail@ponytail` terminou com Some(4): err"},
      {{{"BREL_STANDIN_KILL_SELF", "1"}},
       "`brel plugin uninstall ponytail@ponytail` terminou com None: "},
      {{{"BREL_STANDIN_SLEEP_MS", "20000"}}, "comando excedeu o tempo limite de 300 ms"},
  };
  for (const auto& c : cases) {
    // A new World per case unsets the exit code, the sleep and the stderr text, so the stdout case
    // really has no stderr to prefer.
    World w;
    // Only the sleeping agent gets the short limit, so a slow machine cannot
    // turn the other cases into time-outs.
    ToolSettings settings = tool_settings();
    if (c.error.find("tempo limite") != std::string::npos)
      settings.brel_command_limit = std::chrono::milliseconds(300);
    ScopedToolSettings scoped(settings);
    write_installed_ponytail(w);
    // Limits the failure to the uninstall command, the first one an adopted plugin needs.
    w.env.set("BREL_STANDIN_PLUGIN_FAIL", "uninstall");
    for (const auto& [name, value] : c.env) w.env.set(name, value);
    auto r = uninstall_tool(w.config, w.home, "ponytail");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ToolRemoval, CommandAnswersTheStatusRow) {
  World w;
  auto unknown = tools_uninstall("foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "ferramenta desconhecida: foo");
  // Nothing is installed here, so the removal has nothing to do and still answers with the full
  // row, including the third-party notice.
  auto row = tools_uninstall("brel-plugins");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"], "brel-plugins");
  EXPECT_EQ((*row)["detail"], "código de terceiros: veja o conteúdo antes de ligar");
}

// A pipe at a tracked path is refused instead of blocking the removal (and the
// lock every later install and removal waits on).
TEST(ToolRemoval, APipeAtATrackedPathIsRefused) {
  World w;
  install_rtk_files(w, {{"bin/rtk", "program"}});
  // mkfifo fails when the path exists, so the regular file has to go first.
  fs::remove(w.config / "bin" / "rtk");
  ASSERT_EQ(::mkfifo((w.config / "bin" / "rtk").c_str(), 0600), 0);
  auto r = uninstall_tool(w.config, w.home, "rtk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "falha ao ler " + (w.config / "bin" / "rtk").string() +
                           ": not a regular file (a pipe, socket or device)");
}
