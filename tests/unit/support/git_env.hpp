// Git in tests: the machine's own git configuration kept out, for tests that
// run git and for tests of the code that reads ignore rules the way git does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/child.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun_test {

// Git commands run in this scope read no system or user configuration and
// commit as a fixed author.
struct QuietGit {
  ScopedEnv env;
  QuietGit() {
    env.set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CONFIG_GLOBAL", "/dev/null")
        .set("GIT_AUTHOR_NAME", "T")
        .set("GIT_AUTHOR_EMAIL", "t@example.invalid")
        .set("GIT_COMMITTER_NAME", "T")
        .set("GIT_COMMITTER_EMAIL", "t@example.invalid");
  }
};

// Ignore rules are read from a home and a configuration folder inside `dir`
// (both empty until the test writes there), with no system configuration and
// no repository named by the environment.
struct IsolatedGitHome {
  ScopedEnv env;
  explicit IsolatedGitHome(const TempDir& dir) {
    env.set("HOME", (dir / "home").string())
        .set("XDG_CONFIG_HOME", (dir / "xdg").string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .unset("GIT_DIR")
        .unset("GIT_WORK_TREE")
        .unset("GIT_CONFIG_GLOBAL")
        .unset("KESTRUN_CONFIG_DIR");
    fs::create_directories(dir / "home");
  }
};

// Runs `git -C root args...`; the test fails when git does not succeed.
inline void run_git(const fs::path& root, const std::vector<std::string>& args) {
  kestrun::ChildCommand cmd;
  cmd.program = "git";
  cmd.args = {"-C", root.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = kestrun::run_with_timeout(cmd, std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << args[0] << ": " << r->err;
}

}  // namespace kestrun_test
