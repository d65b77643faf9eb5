/*
 * Checks which paths a FileScope lets through, first the glob matching alone and then whole scopes
 * against real files and links. allows() needs both the name asked for and the file it leads to to
 * pass the patterns, and a deny pattern beats an allow pattern. The scope test points HOME at a
 * folder of its own, because the patterns are written with $HOME, and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/bridge/file_scope.hpp"

using namespace kestrun::shell;
namespace fs = std::filesystem;

TEST(GlobMatchPath, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/h/**/*.png", "/h/a.png", true},
      {"/h/**/*.png", "/h/x/y/.hidden/a.png", true},
      {"/h/**/*.png", "/h/x/a.PNG", false},
      {"/h/**/*.png", "/other/a.png", false},
      {"/h/**/*.png", "/h/a.png/b.txt", false},
      {"/h/.ssh/**", "/h/.ssh/id.png", true},
      {"/h/.ssh/**", "/h/.sshx/id.png", false},
      {"/h/.kestrun/agent/**/*.db*", "/h/.kestrun/agent/agent.db-wal", true},
      {"/h/.kestrun/agent/**/*.db*", "/h/.kestrun/agent/sub/x.db", true},
      {"/h/*", "/h/a/b", false},
      {"/h/a?c", "/h/abc", true},
      {"/h/**", "/h", true},
      {"/h/**/*.png", "/h/.png", true},  // a dot-file is a name like any other
      {"/h/**/*.png", "/h/.a/.b/.c.png", true},
      {"/h/**/x.png", "/h/x.png", true},  // "**" at zero depth
      {"/h/**/**/x.png", "/h/x.png", true},
      {"/h/**/*.PNG", "/h/a.png", false},  // letter case counts
      {"/h/.Ssh/**", "/h/.ssh/k", false},
      {"/h/agent/**/*.db*", "/h/agent/s.db-shm", true},
      {"/h/agent/**/*.db*", "/h/agent/x/y.db", true},
      {"/h/agent/**/*.db*", "/h/agent/x/y.dbx.png", true},
      {"/h/agent/**/*.db*", "/h/agent/x/ydb", false},
      {"relative/**", "/relative/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match_path(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(FileScope, AllowDenyAndLinks) {
  // The process id keeps test runs at the same time out of each other's folders.
  fs::path home = fs::temp_directory_path() / ("kestrun-scope-home-" + std::to_string(getpid()));
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "Pictures");
  std::ofstream(home / ".ssh" / "key.png") << "x";
  std::ofstream(home / "Pictures" / "a.png") << "x";
  std::ofstream(home / "notes.txt") << "x";
  // The link's own name is allowed and only its target is denied.
  fs::create_symlink(home / ".ssh" / "key.png", home / "Pictures" / "link.png");
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);

  FileScope scope{{"$HOME/**/*.png"}, {"$HOME/.ssh/**"}};
  EXPECT_TRUE(scope.allows(home / "Pictures" / "a.png"));
  EXPECT_FALSE(scope.allows(home / ".ssh" / "key.png"));
  EXPECT_FALSE(scope.allows(home / "Pictures" / "link.png")) << "a link into a denied folder";
  // No deny pattern names this file; what no allow pattern matches is refused.
  EXPECT_FALSE(scope.allows(home / "notes.txt"));
  EXPECT_FALSE(scope.allows(home / "Pictures" / ".." / ".ssh" / "key.png"));
  EXPECT_FALSE(scope.allows("/etc/hosts"));
  // A relative path is refused even though such a file exists under HOME.
  EXPECT_FALSE(scope.allows("Pictures/a.png"));
  // Both names must pass: a refused name for an allowed file is refused.
  fs::create_symlink(home / "Pictures" / "a.png", home / "Pictures" / "plain");
  EXPECT_FALSE(scope.allows(home / "Pictures" / "plain"));
  // ".." is refused even when it ends where it started.
  EXPECT_FALSE(scope.allows(home / "Pictures" / ".." / "Pictures" / "a.png"));
  // allows_requested() judges only the name that was asked for, so the link that allows() refused
  // above passes here. It cannot stand in for the full check.
  EXPECT_TRUE(scope.allows_requested(home / "Pictures" / "link.png"));

  setenv("HOME", old_home.c_str(), 1);
  fs::remove_all(home);
}
