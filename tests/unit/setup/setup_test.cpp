/*
 * Checks how setup completion is recorded and how an existing brel installation is detected, by
 * calling the setup functions directly against temporary folders. The tests lay out folders and
 * small shell scripts that pose as the agent program, then mostly compare the whole status JSON as
 * text, so key order and omitted keys count too. Detection goes in stages: agent data must be
 * present before a program is reported, and a program must be found before it has a version. The
 * last tests call the search and the version probe on their own, with the home, PATH and excluded
 * copy given explicitly.
 */
#include "src/setup/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "core/system/os_error.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// A temporary home with the application's folder at ~/.kestrun and the brel
// folder at ~/.brel; PATH holds only what a test puts there.
struct SetupHome {
  TempDir dir;
  ScopedEnv env;
  fs::path home = dir / "home";
  fs::path brel = home / ".brel";
  fs::path exe_dir = dir / "app";  // stands for the folder of the application's executable

  SetupHome() {
    fs::create_directories(home);
    fs::create_directories(exe_dir);
    // The override variables are removed so that a value from the developer's shell cannot
    // redirect the folders, and PATH is emptied so that a brel installed on the machine is not
    // found through it.
    env.set("HOME", home.string())
        .unset("KESTRUN_CONFIG_DIR")
        .unset("KESTRUN_AGENT_DIR")
        .unset("NOX_CONFIG_DIR")
        .set("PATH", "");
  }
  fs::path config() const { return home / ".kestrun"; }
  std::string status() const { return setup_status_for(exe_dir).dump(); }
};

// The execute bits are set after writing, since a fresh file normally has none and the program
// could not be started.
void fake_brel(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::string windows_json(const std::string& members) {
  return "\"windows\":{" + members + "}";
}

}  // namespace

TEST(SetupFinish, WritesFiveLinesAndASecondCallReplacesTimeAndSummary) {
  SetupHome h;
  using namespace std::chrono;
  // The clock is read on both sides of the call, so the stored time must fall between the two
  // readings.
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(setup_finish("importou 3 conversas \"e\" MCP"));
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

  std::string text = read_file(h.config() / "setup.json");
  std::smatch m;
  // The time cannot be known beforehand, so it is cut out of the file and put back into the
  // expected text; everything else is compared byte for byte.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"at\": ([0-9]+)"))) << text;
  std::string at = m[1].str();
  EXPECT_GE(std::stoll(at), before);
  EXPECT_LE(std::stoll(at), after);
  EXPECT_EQ(text,
            "{\n  \"at\": " + at +
                ",\n  \"summary\": \"importou 3 conversas \\\"e\\\" MCP\",\n  \"version\": \"" +
                app_version() + "\"\n}\n");

  ASSERT_TRUE(setup_finish(""));
  std::string second = read_file(h.config() / "setup.json");
  ASSERT_TRUE(std::regex_search(second, m, std::regex("\"at\": ([0-9]+)"))) << second;
  // Equality is allowed because both calls may fall within the same millisecond.
  EXPECT_GE(std::stoll(m[1].str()), std::stoll(at));
  EXPECT_EQ(second, "{\n  \"at\": " + m[1].str() + ",\n  \"summary\": \"\",\n  \"version\": \"" +
                        app_version() + "\"\n}\n");
  EXPECT_NE(h.status().find("\"done\":true"), std::string::npos);
}

TEST(SetupFinish, AFolderNamedSetupJsonIsNotDoneAndCannotBeReplaced) {
  SetupHome h;
  // A folder takes the place of the file, so the mere existence of the name must not count as
  // done, and the write has to fail with EISDIR.
  fs::create_directories(h.config() / "setup.json");
  EXPECT_NE(h.status().find("\"done\":false"), std::string::npos);
  auto r = setup_finish("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, (h.config() / "setup.json").string() + ": " + os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(h.config() / "setup.json"));
}

TEST(SetupStatus, WithoutABrelFolderReportsNothingFound) {
  SetupHome h;
  h.env.set("NOX_CONFIG_DIR", ".kestrun");  // the agent's folder is the application's own
  // Present on purpose: with the agent's folder ruled out, this program must not appear in the
  // reply either.
  fake_brel(h.home / ".bun/bin/brel", "echo 1.0");
  EXPECT_EQ(h.status(), "{\"done\":false,\"appRoot\":\"" + h.config().string() + "\"," +
                            windows_json("\"found\":false,\"root\":\"\",\"agentDir\":\"\"") + "}");
}

TEST(SetupStatus, EachMarkerOfAgentDataAloneCounts) {
  // `make` gets the agent folder and may create one marker in it. The lambdas capture nothing, so
  // they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*make)(const fs::path& agent);
    bool found;
  } cases[] = {
      {"no brel folder on disk", [](const fs::path&) {}, false},
      {"empty agent folder", [](const fs::path& a) { fs::create_directories(a); }, false},
      {"sessions folder", [](const fs::path& a) { fs::create_directories(a / "sessions"); }, true},
      {"sessions file", [](const fs::path& a) { write_file(a / "sessions", ""); }, false},
      {"config.yml file", [](const fs::path& a) { write_file(a / "config.yml", "x: 1\n"); }, true},
      {"config.yml folder", [](const fs::path& a) { fs::create_directories(a / "config.yml"); },
       false},
      {"agent.db file", [](const fs::path& a) { write_file(a / "agent.db", ""); }, true},
  };
  for (const auto& c : cases) {
    SetupHome h;
    // An agent program is installed, but it is only looked for with agent data.
    fake_brel(h.home / ".bun/bin/brel", "echo 2.1.0");
    c.make(h.brel / "agent");
    // The two paths are expected even when nothing is found; `binary` and `version` join them only
    // with agent data.
    std::string windows = std::string("\"found\":") + (c.found ? "true" : "false") +
                          ",\"root\":\"" + h.brel.string() + "\",\"agentDir\":\"" +
                          (h.brel / "agent").string() + "\"";
    if (c.found) {
      windows +=
          ",\"binary\":\"" + (h.home / ".bun/bin/brel").string() + "\",\"version\":\"2.1.0\"";
    }
    EXPECT_EQ(h.status(), "{\"done\":false,\"appRoot\":\"" + h.config().string() + "\"," +
                              windows_json(windows) + "}")
        << c.name;
  }
}

TEST(SetupStatus, FindsTheUsersOwnAgentProgram) {
  struct Case {
    const char* name;
    // Builds the programs; returns PATH.
    std::string (*make)(const fs::path& home, const fs::path& exe_dir, const fs::path& extra);
    const char* binary;  // relative to the test folder, or "" when none is reported
    const char* version;
  } cases[] = {
      {"beside the application only",
       [](const fs::path&, const fs::path& exe, const fs::path&) {
         fake_brel(exe / "brel", "echo 9.9.9");
         return std::string();
       },
       "", ""},
      {"PATH entry naming the application's folder",
       [](const fs::path&, const fs::path& exe, const fs::path&) {
         // Naming the folder in PATH does not help: the copy beside the application stays
         // excluded.
         fake_brel(exe / "brel", "echo 9.9.9");
         return exe.string();
       },
       "", ""},
      {"in .bun/bin",
       [](const fs::path& home, const fs::path&, const fs::path&) {
         fake_brel(home / ".bun/bin/brel", "echo 1.4.2");
         return std::string();
       },
       "home/.bun/bin/brel", "1.4.2"},
      {"PATH before .brel/bin",
       [](const fs::path& home, const fs::path&, const fs::path& extra) {
         fake_brel(home / ".brel/bin/brel", "echo from-brel-bin");
         fake_brel(extra / "brel", "echo from-path");
         return "/nonexistent:" + extra.string();
       },
       "extra/brel", "from-path"},
      {"a folder named brel is passed over",
       [](const fs::path& home, const fs::path&, const fs::path& extra) {
         fs::create_directories(extra / "brel");
         fake_brel(home / ".brel/bin/brel", "echo 3.0.0");
         return extra.string();
       },
       "home/.brel/bin/brel", "3.0.0"},
      {"output trimmed",
       [](const fs::path& home, const fs::path&, const fs::path&) {
         // The doubled backslashes leave the escapes for the shell's printf, which turns them into
         // real white space; `brel 1.2.3` remains after trimming.
         fake_brel(home / ".bun/bin/brel", "printf '\\n \\t brel 1.2.3  \\n\\n'");
         return std::string();
       },
       "home/.bun/bin/brel", "brel 1.2.3"},
      {"exit code 1",
       [](const fs::path& home, const fs::path&, const fs::path&) {
         // The printed version is discarded when the exit code is 1, while the program's path is
         // still reported.
         fake_brel(home / ".bun/bin/brel", "echo 1.2.3; exit 1");
         return std::string();
       },
       "home/.bun/bin/brel", ""},
      {"blank output",
       [](const fs::path& home, const fs::path&, const fs::path&) {
         fake_brel(home / ".bun/bin/brel", "echo '   '");
         return std::string();
       },
       "home/.bun/bin/brel", ""},
      {"arguments passed",
       [](const fs::path& home, const fs::path&, const fs::path&) {
         // Prints ok only when called with exactly one argument, --version; otherwise the failed
         // test makes the script exit non-zero.
         fake_brel(home / ".bun/bin/brel", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo ok");
         return std::string();
       },
       "home/.bun/bin/brel", "ok"},
  };
  for (const auto& c : cases) {
    SetupHome h;
    fs::create_directories(h.brel / "agent/sessions");
    fs::path extra = h.dir / "extra";
    fs::create_directories(extra);
    h.env.set("PATH", c.make(h.home, h.exe_dir, extra));
    std::string windows = "\"found\":true,\"root\":\"" + h.brel.string() + "\",\"agentDir\":\"" +
                          (h.brel / "agent").string() + "\"";
    // The first character of an empty string is its terminator, so "" leaves the member out of the
    // expected text.
    if (*c.binary) windows += ",\"binary\":\"" + (h.dir / c.binary).string() + "\"";
    if (*c.version) windows += ",\"version\":\"" + std::string(c.version) + "\"";
    EXPECT_EQ(h.status(), "{\"done\":false,\"appRoot\":\"" + h.config().string() + "\"," +
                              windows_json(windows) + "}")
        << c.name;
  }
}

TEST(SetupStatus, AProgramThatDoesNotAnswerWithinTheLimitHasNoVersion) {
  SetupHome h;
  fs::create_directories(h.brel / "agent/sessions");
  // `exec` replaces the shell, so the sleep is the very process that was started. Its path is
  // absolute because the test's PATH is empty.
  fake_brel(h.home / ".bun/bin/brel", "exec /bin/sleep 6");
  auto reply = setup_status_for(h.exe_dir);
  EXPECT_EQ(reply["windows"]["binary"], (h.home / ".bun/bin/brel").string());
  EXPECT_FALSE(reply["windows"].contains("version"));
}

TEST(LocateUserBrel, SearchOrderAndExclusion) {
  TempDir dir;
  fake_brel(dir / "a/brel", "");
  fake_brel(dir / "home/.brel/bin/brel", "");
  BrelSearch search;
  search.home = dir / "home";
  EXPECT_EQ(locate_user_brel(search), dir / "home/.brel/bin/brel");  // PATH unset
  // Three entries: a missing folder, an empty one and dir/a. The hit in dir/a wins over the home's
  // .brel/bin.
  search.path_variable = (dir / "missing").string() + "::" + (dir / "a").string();
  EXPECT_EQ(locate_user_brel(search), dir / "a/brel");
  // The excluded copy is compared as text: a trailing "/" changes nothing.
  search.excluded = dir / "a/brel/";
  EXPECT_EQ(locate_user_brel(search), dir / "home/.brel/bin/brel");
  // An empty home removes the last place to look, and dir/a is still excluded.
  search.home.clear();
  EXPECT_EQ(locate_user_brel(search), std::nullopt);
}

TEST(LocateUserBrel, AnEmptyPathEntryMeansTheWorkingFolder) {
  TempDir dir;
  fake_brel(dir / "brel", "echo here");
  // The working folder belongs to the whole process, so the earlier one is remembered for the last
  // line of the test.
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  BrelSearch search;
  search.path_variable = ":/nonexistent";
  auto found = locate_user_brel(search);
  // The result stays relative, `brel`, and the probe must start that file although a bare name
  // usually means a PATH lookup.
  ASSERT_EQ(found, fs::path("brel"));
  EXPECT_EQ(probe_brel_version(*found), "here");
  fs::current_path(previous);
}
