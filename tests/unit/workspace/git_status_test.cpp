/*
 * Covers the parts of the git support that work on plain values, so no repository or git process
 * is needed. The cases follow the data: the arguments built for a git call, the parsing of the
 * NUL-separated status output into branch, counts and file changes, the JSON made from that, and
 * the diff text composed for a new file. Most are tables of input and expected result, with the
 * input printed when a case fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/workspace/git.hpp"

using namespace kestrun::workspace::git;
using namespace std::string_literals;

TEST(GitArguments, FixedOverridesAndDiffOptions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(git_arguments("/r", {"status", "--porcelain=v1", "-b", "-z"}),
            (V{"-C", "/r", "-c", "core.fsmonitor=false", "-c", "diff.external=", "status",
               "--porcelain=v1", "-b", "-z"}));
  // The two options go right after "diff"; behind the "--" git would take them for file names.
  EXPECT_EQ(git_arguments("rel", {"diff", "HEAD", "--", "a"}),
            (V{"-C", "rel", "-c", "core.fsmonitor=false", "-c", "diff.external=", "diff",
               "--no-ext-diff", "--no-textconv", "HEAD", "--", "a"}));
  // Only a leading "diff" gets them.
  EXPECT_EQ(git_arguments("/r", {"ls-files", "diff"}).back(), "diff");
  // Six fixed arguments plus the two given ones: nothing was added for a "diff" that is not the
  // first word.
  EXPECT_EQ(git_arguments("/r", {"ls-files", "diff"}).size(), 8u);
}

TEST(GitStatusParse, HeaderCount) {
  struct Case {
    std::string_view text, key;
    uint32_t want;
  };
  // 4294967295 is the largest 32-bit value and is kept; one more gives 0 instead of wrapping
  // around or being capped. Text without a number, or without the key, also counts as 0.
  for (const Case& c : std::initializer_list<Case>{
           {"main...o/main [ahead 2, behind 1]", "ahead ", 2},
           {"main...o/main [ahead 2, behind 1]", "behind ", 1},
           {"main...o/main [ahead 4294967295]", "ahead ", 4294967295u},
           {"main...o/main [ahead 4294967296]", "ahead ", 0},
           {"main...o/main [ahead 12345678901]", "ahead ", 0},
           {"main...o/main [ahead x]", "ahead ", 0},
           {"main", "ahead ", 0},
       }) {
    EXPECT_EQ(header_count(c.text, c.key), c.want) << c.text << " / " << c.key;
  }
}

TEST(GitStatusParse, BranchLines) {
  struct Case {
    std::string out;
    std::optional<std::string> branch;
    uint32_t ahead, behind;
  };
  // The s suffix keeps the NUL that ends each record. A detached HEAD has no branch at all, while
  // "No commits yet on " with nothing after it gives an empty name. Repeated "## " markers are all
  // removed, and "##" without a space is not a branch line.
  const std::vector<Case> cases = {
      {"## main...origin/main [ahead 2, behind 1]\0"s, "main", 2, 1},
      {"## main\0"s, "main", 0, 0},
      {"## No commits yet on main\0"s, "main", 0, 0},
      {"## No commits yet on \0"s, "", 0, 0},
      {"## HEAD (no branch)\0"s, std::nullopt, 0, 0},
      {"## main...origin/main [gone]\0"s, "main", 0, 0},
      {"## ## feature/x...up/x [behind 3]\0"s, "feature/x", 0, 3},
      {"## main...origin/main [ahead 12345678901]\0"s, "main", 0, 0},
      {""s, std::nullopt, 0, 0},
      {"##\0"s, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto st = parse_porcelain_status(c.out);
    EXPECT_EQ(st.branch, c.branch) << c.out;
    EXPECT_EQ(st.ahead, c.ahead) << c.out;
    EXPECT_EQ(st.behind, c.behind) << c.out;
    EXPECT_TRUE(st.files.empty()) << c.out;
  }
}

TEST(GitStatusParse, Entries) {
  using F = std::vector<GitFileChange>;
  struct Case {
    const char* name;
    std::string out;
    F want;
  };
  // A record is two status letters, a space and the path. The first letter is the staged state and
  // the second the working tree, so "MM a" gives two changes. A rename or copy takes the next
  // record as its former path; without that, "old.txt" would be parsed as an entry. Conflict
  // pairs, even AA and DD, become one unstaged U. "MMxa" lacks the space and is skipped, while " M
  // " is complete with an empty path.
  const std::vector<Case> cases = {
      {"rename pair: former path taken out", "## main\0RM new.txt\0old.txt\0"s,
       F{{"new.txt", "R", true}, {"new.txt", "M", false}}},
      {"copy pair", "C  copy.txt\0src.txt\0 M z\0"s, F{{"copy.txt", "C", true}, {"z", "M", false}}},
      {"staged and changed", "MM a\0"s, F{{"a", "M", true}, {"a", "M", false}}},
      {"worktree only", " M a\0"s, F{{"a", "M", false}}},
      {"added", "A  a\0"s, F{{"a", "A", true}}},
      {"type change is M", "T  a\0 T b\0"s, F{{"a", "M", true}, {"b", "M", false}}},
      {"conflicts", "UU a\0AA b\0DD c\0AU d\0UD e\0"s,
       F{{"a", "U", false},
         {"b", "U", false},
         {"c", "U", false},
         {"d", "U", false},
         {"e", "U", false}}},
      {"untracked and ignored", "?? new\0!! build/\0"s, F{{"new", "?", false}}},
      {"short and malformed records skipped", "M\0MMxa\0 M\0 M b\0"s, F{{"b", "M", false}}},
      {"paths with spaces and no branch line", " M my file.txt\0"s, F{{"my file.txt", "M", false}}},
      {"empty path kept", " M \0"s, F{{"", "M", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_porcelain_status(c.out).files, c.want) << c.name;
  }
}

TEST(GitStatusParse, JsonKeepsKeyOrder) {
  GitStatus st{std::nullopt, 1, 2, {{"a", "M", true}}};
  EXPECT_EQ(
      st.to_json().dump(),
      R"({"branch":null,"ahead":1,"behind":2,"files":[{"path":"a","status":"M","staged":true}]})");
}

TEST(NewFileDiff, LinesCountsAndBinary) {
  const std::string ab =
      "diff --git a/d/f.txt b/d/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/d/f.txt\n"
      "@@ -0,0 +1,2 @@\n+a\n+b\n";
  // A missing final line feed and CRLF endings give the same text, so the diff does not show
  // either difference.
  for (const char* bytes : {"a\nb", "a\nb\n", "a\r\nb\r\n"}) {
    EXPECT_EQ(new_file_diff("d/f.txt", bytes), ab) << bytes;
  }
  EXPECT_EQ(new_file_diff("e", ""),
            "diff --git a/e b/e\nnew file mode 100644\n--- /dev/null\n+++ b/e\n@@ -0,0 +0,0 @@\n");
  // Only a CR right before LF goes; a blank line stays a line.
  EXPECT_NE(new_file_diff("x", "a\r\r\n\nb\r").find("@@ -0,0 +1,3 @@\n+a\r\n+\n+b\r\n"),
            std::string::npos);

  // A NUL marks a file as binary only within the first 8192 bytes: index 8191 is the last one
  // looked at, and index 8192 is already beyond.
  std::string at8191(9000, 'x');
  at8191[8191] = '\0';
  EXPECT_EQ(new_file_diff("bin", at8191), "Binary files /dev/null and b/bin differ\n");
  std::string at8192(9000, 'x');
  at8192[8192] = '\0';
  EXPECT_EQ(new_file_diff("t", at8192).rfind("diff --git", 0), 0u);
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(new_file_diff("u", "\xff\n"), new_file_diff("u", "\xEF\xBF\xBD\n"));
}
