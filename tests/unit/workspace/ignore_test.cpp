/*
 * Checks the ignore rules at two levels: the glob matcher on its own, and DirRules, which gathers
 * the patterns that apply to one folder and judges its entries by bare name. Hand-written
 * repositories pin down where patterns come from: parent folders, the exclude file, the global
 * file and the shared folder of a linked work tree. The last test generates pattern files at
 * random and compares each verdict with git itself, so it is skipped where git is not installed.
 * The tests with repositories create an IsolatedGitHome first, and the home and xdg folders they
 * fill lie in the same temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/workspace/ignore.hpp"
#include "unit/support/git_env.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun::workspace::ignore;
using kestrun_test::IsolatedGitHome;
using kestrun_test::read_file;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// The command goes through the shell, so paths in it must be quoted by the caller. Only exit
// status 0 counts as success.
bool run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(Wildmatch, GitGlobSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.c", "a.c", true},
      {"*.c", "d/a.c", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**/b", "x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/*", "a/x/y", false},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a]x", "bx", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:alpha:]]*", "7up", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, true), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(DirRules, ParentChainExcludeAndGlobalFile) {
  TempDir dir;
  IsolatedGitHome iso(dir);
  fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git/info");
  fs::create_directories(repo / "a/b");
  // The leading slash ties the first pattern to the repository root, so for the folder a/b it has
  // to match the entry root_only. "*.tmp" has no slash and applies at every depth.
  write_file(repo / ".gitignore", "/a/b/root_only\n*.tmp\n");
  write_file(repo / "a/.gitignore", "b/from_a\n!keep.tmp\n");
  write_file(repo / ".git/info/exclude", "excluded\n");
  write_file(dir / "xdg/git/ignore", "global\n*.bak\n");
  write_file(repo / ".gitignore.bak", "");

  DirRules rules = DirRules::load(repo / "a/b");
  EXPECT_TRUE(rules.in_repository());
  EXPECT_TRUE(rules.ignored("root_only", false));
  EXPECT_TRUE(rules.ignored("from_a", false));
  EXPECT_TRUE(rules.ignored("x.tmp", false));
  EXPECT_FALSE(rules.ignored("keep.tmp", false));  // the nearer file re-includes it
  EXPECT_TRUE(rules.ignored("excluded", false));
  // A pattern without a trailing slash matches folders as well as files.
  EXPECT_TRUE(rules.ignored("global", true));
  EXPECT_FALSE(rules.ignored("other", false));

  // core.excludesFile replaces the default global file.
  write_file(dir / "home/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/mine\n");
  write_file(dir / "home/mine", "mine\n");
  rules = DirRules::load(repo);
  EXPECT_TRUE(rules.ignored("mine", false));
  EXPECT_FALSE(rules.ignored("global", false));
}

TEST(DirRules, LinkedWorkTreeFindsTheCommonExcludeFile) {
  TempDir dir;
  IsolatedGitHome iso(dir);
  fs::path main_git = dir / "main/.git";
  fs::create_directories(main_git / "info");
  fs::create_directories(main_git / "worktrees/wt");
  // The path is relative to the folder of this file: two levels up from main/.git/worktrees/wt is
  // main/.git, where info/exclude lies.
  write_file(main_git / "worktrees/wt/commondir", "../..\n");
  write_file(main_git / "info/exclude", "from_common\n");
  // In a linked work tree .git is a file that points to the real git folder, not a folder itself.
  write_file(dir / "wt/.git", "gitdir: " + (main_git / "worktrees/wt").string() + "\n");
  DirRules rules = DirRules::load(dir / "wt");
  EXPECT_TRUE(rules.in_repository());
  EXPECT_TRUE(rules.ignored("from_common", false));
}

// Generated pattern sets against `git check-ignore --no-index`, for entries
// one level below the folder (the root and a sub-folder that git itself
// does not exclude), with patterns spread over the three kinds of files.
TEST(DirRules, AgreesWithGitCheckIgnore) {
  if (!run("git --version >/dev/null 2>&1")) GTEST_SKIP() << "git not installed";
  TempDir dir;
  IsolatedGitHome iso(dir);
  fs::path repo = dir / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(run("git init -q '" + repo.string() + "'"));

  // Several names are special in a pattern file: a leading "!" or "#", a trailing space and a bare
  // "*". Ab.C beside ab tests upper and lower case, and the UTF-8 name tests matching of bytes
  // beyond ASCII.
  const std::vector<std::string> root_files = {"a",
                                               "b.c",
                                               "x1",
                                               "ab",
                                               ".hidden",
                                               "!x",
                                               "#h",
                                               "a ",
                                               "*",
                                               "Ab.C",
                                               "\xC3\xA7\xC3\xA3o.c",
                                               "keep.log",
                                               "build.log"};
  const std::vector<std::string> root_dirs = {"d1", "d2.c", "sub", "target", "a.d"};
  const std::vector<std::string> sub_files = {"a", "b.c", "x1", "deep.log", "keep.log"};
  const std::vector<std::string> sub_dirs = {"dd", "sub", "target"};
  for (const auto& f : root_files) write_file(repo / f, "");
  for (const auto& d : root_dirs) fs::create_directories(repo / d);
  fs::create_directory_symlink(repo / "d1", repo / "lnk");
  for (const auto& f : sub_files) write_file(repo / "sub" / f, "");
  for (const auto& d : sub_dirs) fs::create_directories(repo / "sub" / d);

  struct Entry {
    std::string path;  // relative to the repository
    std::string name;
    bool is_dir;
    bool in_sub;
  };
  std::vector<Entry> entries;
  for (const auto& f : root_files) entries.push_back({f, f, false, false});
  for (const auto& d : root_dirs) entries.push_back({d, d, true, false});
  // A link to a folder counts as a non-folder for git, so patterns ending in a slash must not
  // match it.
  entries.push_back({"lnk", "lnk", false, false});
  for (const auto& f : sub_files) entries.push_back({"sub/" + f, f, false, true});
  for (const auto& d : sub_dirs) entries.push_back({"sub/" + d, d, true, true});
  std::string stdin_text;
  // Adding the character '\0' appends one NUL, the separator that check-ignore expects with -z.
  for (const auto& e : entries) stdin_text += e.path + '\0';
  write_file(dir / "paths", stdin_text);

  // The backslash forms name the special files literally: "\!x" means the file "!x", not a
  // negation.
  const std::vector<std::string> globs = {
      "a",     "b.c",      "x1",           "ab",           ".hidden", "\\!x",      "\\#h",  "a\\ ",
      "\\*",   "Ab.C",     "*.c",          "*.log",        "x*",      "?b",        "[ab]*", "[!a]*",
      "[^a]*", "[a-c]*",   "[[:alpha:]]*", "[[:digit:]]*", "*",       "**",        "a**",   "d*",
      "*.C",   "keep.log", "target",       "sub",          "dd",      "\xC3\xA7*", "*.d",   "lnk"};
  // Repeated empty strings act as weights: three picks in nine add no prefix, so plain names stay
  // common. The tails work the same way, with three in six.
  const std::vector<std::string> heads = {"", "", "", "/", "**/", "sub/", "/sub/", "sub/**/", "*/"};
  const std::vector<std::string> tails = {"", "", "", "/", "/**", "/*"};

  // The fixed seed makes a failing round repeatable with the same build. The standard leaves the
  // distribution's algorithm open, so another standard library may generate other patterns.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  auto pattern_file = [&](int max_lines) {
    std::string text;
    int n = std::uniform_int_distribution<int>(0, max_lines)(rng);
    for (int i = 0; i < n; ++i) {
      if (chance(5)) text += "# comment\n";
      if (chance(5)) text += "\n";
      // One line in five is negated, so later lines often re-include what earlier ones ignored,
      // which tests the order of rules.
      std::string line = (chance(20) ? "!" : "") + pick(heads) + pick(globs) + pick(tails);
      // Unescaped trailing spaces and the CRLF endings below do not belong to the pattern for git,
      // so they must not change the verdict here either.
      if (chance(10)) line += "  ";
      text += line + (chance(10) ? "\r\n" : "\n");
    }
    return text;
  };

  int compared = 0;
  int ignored_by_git = 0;
  for (int round = 0; round < 120; ++round) {
    write_file(repo / ".gitignore", pattern_file(6));
    write_file(repo / "sub/.gitignore", pattern_file(3));
    write_file(repo / ".git/info/exclude", pattern_file(2));
    // In about a third of the rounds a configured global file is used. The default one from an
    // earlier round may still exist then and must have no effect. Otherwise the config is removed,
    // so the default file applies again; remove() does not mind when it is already gone.
    if (chance(30)) {
      write_file(dir / "home/.gitconfig",
                 "[core]\n\texcludesfile = " + (dir / "home/global").string() + "\n");
      write_file(dir / "home/global", pattern_file(2));
    } else {
      fs::remove(dir / "home/.gitconfig");
      write_file(dir / "xdg/git/ignore", pattern_file(2));
    }

    // check-ignore exits with 1 when no path is ignored, which is a normal outcome here, so only a
    // negative result, a shell that could not be started, is fatal. The cd comes first, so
    // ../paths and ../out lie beside the repository.
    ASSERT_GE(std::system(("cd '" + repo.string() +
                           "' && git check-ignore --no-index --stdin -z < '../paths' > '../out'")
                              .c_str()),
              0);
    std::set<std::string> git_ignored;
    std::string out = read_file(dir / "out");
    // With -z each name in the output ends with a NUL, so the next one starts at end + 1.
    for (std::size_t pos = 0; pos < out.size();) {
      std::size_t end = out.find('\0', pos);
      git_ignored.insert(out.substr(pos, end - pos));
      pos = end + 1;
    }

    // Loaded anew in each round, after the pattern files have been rewritten.
    DirRules root_rules = DirRules::load(repo);
    DirRules sub_rules = DirRules::load(repo / "sub");
    // Git also excludes what lies in an excluded folder; the listing judges
    // each entry on its own, so the sub-folder only counts when git keeps it.
    bool sub_kept = !git_ignored.count("sub");
    for (const auto& e : entries) {
      if (e.in_sub && !sub_kept) continue;
      const DirRules& rules = e.in_sub ? sub_rules : root_rules;
      bool ours = rules.ignored(e.name, e.is_dir);
      bool theirs = git_ignored.count(e.path) > 0;
      ++compared;
      ignored_by_git += theirs ? 1 : 0;
      EXPECT_EQ(ours, theirs) << "path " << e.path << " round " << round << "\n.gitignore:\n"
                              << read_file(repo / ".gitignore") << "\nsub/.gitignore:\n"
                              << read_file(repo / "sub/.gitignore") << "\nexclude:\n"
                              << read_file(repo / ".git/info/exclude");
    }
  }
  // The root has 19 entries (13 files, 5 folders and the link), so 120 rounds give at least 2280
  // comparisons even if sub is excluded every time.
  EXPECT_GT(compared, 2000);
  // Both verdicts must be well represented for the table to mean anything.
  EXPECT_GT(ignored_by_git, compared / 10);
  EXPECT_LT(ignored_by_git, compared * 9 / 10);
  std::printf("compared %d, ignored by git %d\n", compared, ignored_by_git);
}
