/*
 * Checks which changes turn the program's own environment into the one its children get when it
 * runs from a mounted APPDIR. The rules are tested on plain lists through clean_child_env_from();
 * two further tests set real variables, append the changes to a ChildCommand and let a shell print
 * what it received. The remaining test covers the list that is kept for the whole process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/process/child_env.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using Vars = std::vector<std::pair<std::string, std::string>>;

namespace {
EnvChange set(std::string n, std::string v) {
  return {std::move(n), std::move(v)};
}
// nullopt removes the variable from the child, which is not the same as setting it to an empty
// value.
EnvChange rm(std::string n) {
  return {std::move(n), std::nullopt};
}
}  // namespace

TEST(CleanChildEnv, Rules) {
  struct Case {
    const char* what;
    Vars vars;
    ChildEnv expected;
  };
  const std::string m = "/tmp/.mount_abc";
  // Each row lists only the differences, so a variable that stays as it is does not appear. With
  // the mount /tmp/.mount_abc, the PATH row loses its first part and the empty one and becomes
  // "/usr/bin:/bin". /tmp/.mount_abcd/x stays, because a shared beginning counts only up to a
  // whole path component.
  const Case cases[] = {
      {"no APPDIR: nothing, not even the launcher names",
       {{"GTK_THEME", "x"}, {"ARGV0", "k"}, {"PATH", "/usr/bin"}},
       {}},
      {"APPDIR of / is no mount", {{"APPDIR", "/"}, {"GTK_THEME", "x"}}, {}},
      {"empty APPDIR is no mount", {{"APPDIR", ""}, {"ARGV0", "k"}}, {}},
      {"PATH cleaned, empty parts dropped, APPDIR removed by the filter",
       {{"PATH", m + "/usr/bin:/usr/bin::/bin"}, {"APPDIR", m + "/"}},
       {rm("APPDIR"), set("PATH", "/usr/bin:/bin")}},
      {"a variable left with no part is removed",
       {{"APPDIR", m}, {"LD_LIBRARY_PATH", m + "/usr/lib"}},
       {rm("APPDIR"), rm("LD_LIBRARY_PATH")}},
      {"siblings, relative parts and inner mentions stay; trailing / is under",
       {{"APPDIR", m},
        {"A", "/tmp/.mount_abcd/x"},
        {"B", "rel" + m + ":x" + m + "/y"},
        {"C", m + "/:/opt::"}},
       {rm("APPDIR"), set("C", "/opt")}},
      {"the ten launcher names are removed, sorted by name",
       {{"APPDIR", m},
        {"OWD", "/home/ana"},
        {"APPIMAGE", "/home/ana/K.AppImage"},
        {"GST_REGISTRY_1_0", "/c/r.bin"},
        {"GST_REGISTRY", "/c/r.bin"},
        {"GTK_THEME", "Adwaita"},
        {"ARGV0", "K"},
        {"KESTRUN_INSTALL_DIR", "/opt/k"},
        {"GIO_LAUNCHED_DESKTOP_FILE", "/a.desktop"},
        {"GIO_LAUNCHED_DESKTOP_FILE_PID", "12"},
        {"GST_REGISTRY_REUSE_PLUGIN_SCANNER", "no"},
        {"HOME", "/home/ana"}},
       {rm("APPDIR"), rm("APPIMAGE"), rm("ARGV0"), rm("GIO_LAUNCHED_DESKTOP_FILE"),
        rm("GIO_LAUNCHED_DESKTOP_FILE_PID"), rm("GST_REGISTRY"), rm("GST_REGISTRY_1_0"),
        rm("GST_REGISTRY_REUSE_PLUGIN_SCANNER"), rm("GTK_THEME"), rm("KESTRUN_INSTALL_DIR"),
        rm("OWD")}},
      {"non-UTF-8 names and values are never touched",
       {{"APPDIR", m}, {"X\xff", m}, {"GTK_THEME", "\xff"}, {"Y", m + "/\xff"}},
       {rm("APPDIR")}},
      {"an APPDIR that is not UTF-8 counts as absent",
       {{"APPDIR", "/tmp/\xff"}, {"GTK_THEME", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    // Compares the complete list, so a surplus change or one out of name order fails as well.
    EXPECT_EQ(clean_child_env_from(c.vars), c.expected) << c.what;
  }
}

TEST(CleanChildEnv, ChildOfAMountedApplicationGetsTheCleanEnvironment) {
  kestrun_test::TempDir mount;
  kestrun_test::ScopedEnv env;
  std::string m = mount.path().string();
  env.set("APPDIR", m)
      .set("PATH", m + "/usr/bin:/usr/bin:/bin")
      .set("GTK_THEME", "Adwaita:dark")
      .set("XDG_DATA_DIRS", m + "/usr/share:/usr/share");

  ChildCommand cmd{.program = "sh"};
  // The shell's ${NAME-none} prints "none" only for an unset variable; one that was merely emptied
  // would print nothing.
  cmd.arg("-c").arg("echo \"$PATH|${APPDIR-none}|${GTK_THEME-none}|$XDG_DATA_DIRS|$OWN\"");
  for (const auto& change : clean_child_env()) cmd.env.push_back(change);
  cmd.set_env("OWN", "mine");  // the spawner's own variables come after
  auto r = run_with_timeout(cmd, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "/usr/bin:/bin|none|none|/usr/share|mine\n");
}

TEST(CleanChildEnv, BuiltOnceForTheProcess) {
  // Fetched before APPDIR is set below, so the list is already built and the later init call must
  // leave it in place.
  const ChildEnv& first = child_env();
  kestrun_test::ScopedEnv env;
  env.set("APPDIR", "/tmp/.mount_late").set("GTK_THEME", "x");
  clean_child_env_init();
  EXPECT_EQ(&child_env(), &first);
  ChildCommand cmd{.program = "true"};
  apply_child_env(cmd);
  // The command began with no changes of its own, so it now holds exactly the kept list.
  EXPECT_EQ(cmd.env, first);
}

// What the program sets for its own libraries stays with it: children get the
// environment the user gave, a value the user set included.
TEST(CleanChildEnv, VariablesTheProgramSetForItselfStayWithIt) {
  kestrun_test::ScopedEnv env;
  env.unset("KESTRUN_TEST_ENGINE_OWN").set("KESTRUN_TEST_ENGINE_USERS", "mine");
  // Takes effect only where the variable is absent: the first becomes "1", while the second keeps
  // the user's "mine".
  set_own_variable("KESTRUN_TEST_ENGINE_OWN", "1");
  set_own_variable("KESTRUN_TEST_ENGINE_USERS", "1");
  EXPECT_STREQ(std::getenv("KESTRUN_TEST_ENGINE_OWN"), "1");
  EXPECT_STREQ(std::getenv("KESTRUN_TEST_ENGINE_USERS"), "mine");

  ChildCommand cmd{.program = "sh"};
  cmd.arg("-c").arg("echo \"${KESTRUN_TEST_ENGINE_OWN-none}|${KESTRUN_TEST_ENGINE_USERS-none}\"");
  for (const auto& change : clean_child_env()) cmd.env.push_back(change);
  auto r = run_with_timeout(cmd, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  // The program's own value is taken out again for the child, and the user's value passes through.
  EXPECT_EQ(r->out, "none|mine\n");
}
