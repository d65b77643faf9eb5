/*
 * Pins down which folders and files the directory functions return for a given environment and
 * home folder. Each table row builds its own DirsHome, so variables and files from one row cannot
 * reach the next, and the row's setup runs before the function is called. Expected paths carry a
 * one-character marker for a folder under the temporary home, because that path is known only at
 * run time. The last test passes plain strings to normalize_path and needs no home folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/files/dirs.hpp"
#include "core/files/paths.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;

namespace {

// A value inherited from the surrounding shell in one of these would override the defaults that
// the rows expect.
const char* const kVars[] = {"KESTRUN_CONFIG_DIR", "KESTRUN_AGENT_DIR", "KESTRUN_STATE_DIR",
                             "NOX_CONFIG_DIR", "XDG_DATA_HOME"};

// A temporary home and a clean slate of the directory variables.
struct DirsHome {
  TempDir dir;
  ScopedEnv env;
  // Members are built in declaration order, so dir has to stay above home, which reads its path.
  fs::path home = dir.path();
  DirsHome() {
    env.set("HOME", home.string());
    for (const char* v : kVars) env.unset(v);
  }
};

}  // namespace

TEST(Dirs, Precedence) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> vars;
    std::string config_dir;  // "~" is the home folder
    std::string agent_dir;
  };
  const Case cases[] = {
      {"defaults", {}, "~/.kestrun", "~/.kestrun/agent"},
      {"empty values count as unset",
       {{"KESTRUN_CONFIG_DIR", ""}, {"KESTRUN_AGENT_DIR", ""}},
       "~/.kestrun",
       "~/.kestrun/agent"},
      {"absolute config dir", {{"KESTRUN_CONFIG_DIR", "/srv/k"}}, "/srv/k", "/srv/k/agent"},
      {"relative config dir lies under home",
       {{"KESTRUN_CONFIG_DIR", "work/k"}},
       "~/work/k",
       "~/work/k/agent"},
      {"agent dir used unchanged, relative to the working folder",
       {{"KESTRUN_AGENT_DIR", "work/a"}},
       "~/.kestrun",
       "work/a"},
  };
  for (const auto& c : cases) {
    DirsHome h;
    for (auto [n, v] : c.vars) h.env.set(n, v);
    // Only a leading "~" is replaced: "~/work/k" becomes the home path plus "/work/k", while
    // "/srv/k" and "work/a" pass through unchanged.
    auto expand = [&](std::string s) { return s[0] == '~' ? h.home.string() + s.substr(1) : s; };
    EXPECT_EQ(config_dir().string(), expand(c.config_dir)) << c.what;
    EXPECT_EQ(agent_dir().string(), expand(c.agent_dir)) << c.what;
  }
}

TEST(Dirs, LegacyDotDirectory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    const char* name;
  };
  // The legacy name wins only if it exists and the new name is not a folder; a link to a folder
  // counts as a folder. A plain file called .kestrun therefore still gives .brel-app, and an empty
  // home gives .kestrun.
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, ".kestrun"},
      {"only the legacy folder", [](const fs::path& h) { fs::create_directory(h / ".brel-app"); },
       ".brel-app"},
      {"a dangling legacy link counts as existing",
       [](const fs::path& h) { fs::create_symlink("nowhere", h / ".brel-app"); }, ".brel-app"},
      {"both folders",
       [](const fs::path& h) {
         fs::create_directory(h / ".brel-app");
         fs::create_directory(h / ".kestrun");
       },
       ".kestrun"},
      {"new name is a link to a folder",
       [](const fs::path& h) {
         fs::create_directory(h / ".brel-app");
         fs::create_directory(h / "real");
         fs::create_directory_symlink("real", h / ".kestrun");
       },
       ".kestrun"},
      {"new name is a plain file",
       [](const fs::path& h) {
         fs::create_directory(h / ".brel-app");
         kestrun_test::write_file(h / ".kestrun", "");
       },
       ".brel-app"},
  };
  for (const auto& c : cases) {
    DirsHome h;
    c.setup(h.home);
    EXPECT_EQ(config_dir_name(), c.name) << c.what;
    EXPECT_EQ(config_dir(), h.home / c.name) << c.what;
  }
  DirsHome h;
  fs::create_directory(h.home / ".brel-app");
  // The legacy folder alone would select .brel-app, so this shows that the variable is consulted
  // before the folders on disk.
  h.env.set("KESTRUN_CONFIG_DIR", ".custom");
  EXPECT_EQ(config_dir_name(), ".custom");
}

TEST(Dirs, BrelConfigDir) {
  struct Case {
    const char* what;
    const char* nox;  // nullptr: unset
    const char* config;
    std::optional<std::string> expected;  // "~" is the home folder
  };
  // Nothing is returned when the result and the config dir are the same text once trailing slashes
  // are dropped: "/srv/k/" against "/srv/k" gives nullopt.
  const Case cases[] = {
      {"default", nullptr, nullptr, "~/.brel"},
      {"relative under home", "tools/brel", nullptr, "~/tools/brel"},
      {"absolute", "/opt/brel", nullptr, "/opt/brel"},
      {"same as the config dir", ".kestrun", nullptr, std::nullopt},
      {"same with trailing slashes", "~/.kestrun//", nullptr, std::nullopt},
      {"same as a custom config dir", "/srv/k/", "/srv/k", std::nullopt},
      {"a link to the config dir is another text", "~/link", nullptr, "~/link"},
  };
  for (const auto& c : cases) {
    DirsHome h;
    auto expand = [&](std::string s) { return s[0] == '~' ? h.home.string() + s.substr(1) : s; };
    fs::create_directory(h.home / ".kestrun");
    // The link leads to the real config folder, so a comparison that resolved links would give
    // nothing for the "~/link" row. Getting the link's own path back shows that only text is
    // compared.
    fs::create_directory_symlink(h.home / ".kestrun", h.home / "link");
    // The marker is expanded here, so the function receives an absolute path and not a literal
    // "~".
    if (c.nox) h.env.set("NOX_CONFIG_DIR", expand(c.nox));
    if (c.config) h.env.set("KESTRUN_CONFIG_DIR", c.config);
    auto got = brel_config_dir();
    if (c.expected) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->string(), expand(*c.expected)) << c.what;
    } else {
      // The message is evaluated only when the check fails, which is exactly when got holds a
      // value to read.
      EXPECT_FALSE(got) << c.what << ": " << got->string();
    }
  }
}

TEST(Dirs, StateFileAndProfile) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> vars;
    std::string expected;  // "@" is the application-data folder
  };
  // The profile subfolder is the variable's text with some characters dropped:
  // "/home/user/.kestrun-dev" loses its slashes and becomes "homeuser.kestrun-dev". If nothing is
  // left, or only dots, no subfolder is added, so "..." never turns into a path component.
  const Case cases[] = {
      {"default", {}, "@/state.json"},
      {"state dir wins over the profile",
       {{"KESTRUN_STATE_DIR", "/tmp/s"}, {"KESTRUN_CONFIG_DIR", "/x/.kestrun-dev"}},
       "/tmp/s/state.json"},
      {"empty state dir is unset", {{"KESTRUN_STATE_DIR", ""}}, "@/state.json"},
      {"the plain name is no profile", {{"KESTRUN_CONFIG_DIR", ".kestrun"}}, "@/state.json"},
      {"profile from a path",
       {{"KESTRUN_CONFIG_DIR", "/home/user/.kestrun-dev"}},
       "@/homeuser.kestrun-dev/state.json"},
      {"only dots", {{"KESTRUN_CONFIG_DIR", "..."}}, "@/state.json"},
      {"only dropped characters", {{"KESTRUN_CONFIG_DIR", "/ç/%"}}, "@/state.json"},
  };
  for (const auto& c : cases) {
    DirsHome h;
    for (auto [n, v] : c.vars) h.env.set(n, v);
    std::string data = (h.home / ".local/share/dev.kestrun.desktop").string();
    std::string expected = c.expected[0] == '@' ? data + c.expected.substr(1) : c.expected;
    auto got = app_state_file();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->string(), expected) << c.what;
  }
  DirsHome h;
  // A relative value is ignored and the default under home applies, so the data folder does not
  // depend on the working folder.
  h.env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(*app_data_dir(), h.home / ".local/share/dev.kestrun.desktop");
  h.env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(*app_data_dir(), fs::path("/xdg/dev.kestrun.desktop"));
  h.env.set("KESTRUN_CONFIG_DIR", "/p/.dev");
  EXPECT_EQ(*state_dir(), fs::path("/xdg/dev.kestrun.desktop"));  // never a profile
  h.env.set("KESTRUN_STATE_DIR", "/tmp/s");
  EXPECT_EQ(*state_dir(), fs::path("/tmp/s"));
}

TEST(Dirs, ChatDirIsCreated) {
  DirsHome h;
  auto made = chat_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, h.home / ".kestrun/chat");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(chat_dir());  // an existing folder is fine

  DirsHome blocked;
  // A plain file cannot hold the chat folder, so creation has to fail whatever rights the test
  // runs with.
  kestrun_test::write_file(blocked.home / ".kestrun", "a file in the way");
  auto failed = chat_dir();
  ASSERT_FALSE(failed);
  std::string prefix = "não foi possível criar a pasta do Chat (" +
                       (blocked.home / ".kestrun/chat").string() + "): ";
  EXPECT_EQ(failed.error().substr(0, prefix.size()), prefix);
  // The cause after the prefix only has to be non-empty; its wording is left open.
  EXPECT_GT(failed.error().size(), prefix.size());
}

TEST(Dirs, HomeFallsBackToThePasswordDatabase) {
  ScopedEnv env;
  // Empty, not unset: an empty HOME must also lead to the password database and not to an empty
  // path.
  env.set("HOME", "");
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}

TEST(NormalizePath, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/home/a/", "/home/a"},
      {"/home/a//\\", "/home/a"},
      {"//?/C:/x/", "C:/x"},
      {"\\\\?\\C:\\x\\", "C:\\x"},
      {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
      {"//?/UNC/server/share", "\\\\server/share"},
      {"/a/../b/", "/a/../b"},
      {"/a/./b", "/a/./b"},
      {"/", ""},
      {"///", ""},
      {"Rel/Case", "Rel/Case"},
      {"/x/\xff", "/x/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}
