// git_status and git_diff_file against real temporary repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "src/workspace/git.hpp"
#include "tests/unit/support/git_env.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::workspace::git;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test starts with an empty repository on branch main, without commits. The repository is a
// subfolder of the temporary folder, so tests can place files and links beside it. Member order
// matters: root is built from dir, and quiet exists before SetUp runs the first git command.
class Repo : public ::testing::Test {
 protected:
  kestrun_test::TempDir dir;
  fs::path root = dir.path() / "repo";
  // Nothing from the machine's git configuration may change the results.
  kestrun_test::QuietGit quiet;
  kestrun_test::ScopedEnv env;

  void SetUp() override {
    fs::create_directories(root);
    // The branch is named explicitly because git's own default for a new repository can differ,
    // and the status tests expect "main".
    git({"init", "-q", "-b", "main"});
  }

  void git(const std::vector<std::string>& args) { kestrun_test::run_git(root, args); }

  void write(const std::string& rel, const std::string& text) {
    kestrun_test::write_file(root / rel, text);
  }

  // EXPECT does not stop the test, so a failure returns a marker that no real diff equals, and the
  // caller's comparison fails as well.
  std::string diff(const std::string& path) {
    auto r = git_diff_file(root.string(), path);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::string("<error>");
  }

  // With -A, new and deleted files are staged too, so the working tree matches HEAD afterwards.
  void commit_all(const std::string& message = "c") {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
};

}  // namespace

TEST_F(Repo, StatusListsBranchAndEveryKindOfChange) {
  write("tracked.txt", "one\n");
  write("both.txt", "one\n");
  write("gone.txt", "x\n");
  write("old name.txt", "rename me\n");
  commit_all();
  write("tracked.txt", "two\n");
  write("both.txt", "two\n");
  git({"add", "both.txt"});
  // Now HEAD holds "one", the index "two" and the working tree "three", so this file must be
  // listed twice, once staged and once not.
  write("both.txt", "three\n");
  git({"rm", "-q", "gone.txt"});
  git({"mv", "old name.txt", "new name.txt"});
  // The only file in an untracked folder: git reports the folder as "sub/", not the file.
  write("sub/untracked.txt", "u\n");

  auto st = git_status((root / "sub").string());  // any folder inside the repository
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["ahead"], 0);
  EXPECT_EQ(st["behind"], 0);
  // Each change is flattened to "path status[ staged]", so one vector comparison covers content
  // and order. Paths stay relative to the repository root although the call started in sub.
  std::vector<std::string> files;
  for (const auto& f : st["files"]) {
    files.push_back(f["path"].get<std::string>() + " " + f["status"].get<std::string>() +
                    (f["staged"].get<bool>() ? " staged" : ""));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"both.txt M staged", "both.txt M", "gone.txt D staged",
                                             "new name.txt R staged", "tracked.txt M", "sub/ ?"}));
}

TEST_F(Repo, StatusIsNullOutsideARepositoryAndBeforeTheFirstCommitNamesTheBranch) {
  EXPECT_TRUE(git_status(dir.path().string()).is_null());
  EXPECT_TRUE(git_status((dir.path() / "missing").string()).is_null());
  auto fresh = git_status(root.string());
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(fresh.dump(), R"({"branch":"main","ahead":0,"behind":0,"files":[]})");
}

TEST_F(Repo, StatusIsNullAndDiffFailsWhenGitCannotStart) {
  write("a.txt", "x\n");
  // The folder does not exist, so git cannot be found. This has to come after SetUp, which itself
  // needs git.
  env.set("PATH", (dir.path() / "empty-bin").string());
  EXPECT_TRUE(git_status(root.string()).is_null());
  auto r = git_diff_file(root.string(), "a.txt");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 is a starts-with test; the rest of the message depends on the system.
  EXPECT_EQ(r.error().message.rfind("falha ao iniciar git: ", 0), 0u) << r.error().message;
}

TEST_F(Repo, DiffOfTrackedFiles) {
  write("a.txt", "old\n");
  write("b.txt", "same\n");
  write("c.txt", "base\n");
  commit_all();
  write("a.txt", "new\n");
  write("c.txt", "staged\n");
  // Index and working tree now agree, so a diff between those two would be empty. The expected
  // "-base +staged" shows that the comparison is against HEAD.
  git({"add", "c.txt"});

  auto modified = diff("a.txt");
  EXPECT_NE(modified.find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << modified;
  EXPECT_NE(modified.find("-old\n+new\n"), std::string::npos) << modified;
  EXPECT_EQ(diff("b.txt"), "");                                          // unchanged
  EXPECT_NE(diff("c.txt").find("-base\n+staged\n"), std::string::npos);  // staged only
  EXPECT_EQ(diff(((root / "a.txt").string())), modified);                // absolute path
}

// There is no HEAD to compare with yet, and the file is in the index, so it is not shown as a new
// untracked file either. The result is an empty diff, not an error.
TEST_F(Repo, BeforeTheFirstCommitAStagedFileIsUnchanged) {
  write("staged.txt", "s\n");
  git({"add", "staged.txt"});
  EXPECT_EQ(diff("staged.txt"), "");
}

TEST_F(Repo, UntrackedFilesShowAsAdded) {
  write("keep.txt", "k\n");
  commit_all();
  write("dir/crlf.txt", "a\r\nb\r\n");
  write("empty.txt", "");
  // The CR before each LF is dropped from the shown lines, and two lines give the range +1,2. An
  // empty file still gets a header, with the range +0,0.
  EXPECT_EQ(diff("dir/crlf.txt"),
            "diff --git a/dir/crlf.txt b/dir/crlf.txt\nnew file mode 100644\n--- /dev/null\n"
            "+++ b/dir/crlf.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(diff("dir//./crlf.txt"), diff("dir/crlf.txt"));  // "." inside is fine
  EXPECT_EQ(diff("empty.txt"),
            "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n"
            "+++ b/empty.txt\n@@ -0,0 +0,0 @@\n");
  // The shown path is relative to the resolved root, also for a root given
  // through a link.
  fs::create_directory_symlink(root, dir.path() / "link");
  auto via_link = git_diff_file((dir.path() / "link").string(), "dir/crlf.txt");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_EQ(*via_link, diff("dir/crlf.txt"));
}

TEST_F(Repo, AnUntrackedFileOverTheReadLimitGetsANote) {
  write("keep.txt", "k\n");
  commit_all();
  // One byte over the limit, 5242881 against 5242880, gives the note instead of the contents.
  write("big.log", std::string(kNewFileDiffLimit + 1, 'x'));
  // Limit - 1 letters plus the line feed make exactly the limit, which is still shown in full.
  write("limit.log", std::string(kNewFileDiffLimit - 1, 'y') + "\n");
  EXPECT_EQ(diff("big.log"),
            "diff --git a/big.log b/big.log\nnew file mode 100644\n"
            "Arquivo novo grande demais para mostrar: b/big.log (5242881 bytes; limite de 5242880 "
            "bytes)\n");
  auto at_limit = diff("limit.log");
  const std::string head =
      "diff --git a/limit.log b/limit.log\nnew file mode 100644\n--- /dev/null\n"
      "+++ b/limit.log\n@@ -0,0 +1,1 @@\n";
  EXPECT_EQ(at_limit.rfind(head, 0), 0u);
  // After the header come one "+" and all bytes of the file, whose final line feed ends the line.
  EXPECT_EQ(at_limit.size(), head.size() + 1 + kNewFileDiffLimit);
  // Twice the limit but with a NUL near the start: the binary message takes precedence over the
  // size note.
  std::string big_binary(kNewFileDiffLimit * 2, 'z');
  big_binary[10] = '\0';
  write("big.bin", big_binary);
  EXPECT_EQ(diff("big.bin"), "Binary files /dev/null and b/big.bin differ\n");
}

TEST_F(Repo, PathsArePlainNamesNotPatterns) {
  write("a.txt", "old\n");
  commit_all();
  write("a.txt", "new\n");
  write("*.txt", "star\n");
  // "*.txt" names the untracked file of that name, not every text file.
  EXPECT_EQ(diff("*.txt"),
            "diff --git a/*.txt b/*.txt\nnew file mode 100644\n--- /dev/null\n+++ b/*.txt\n"
            "@@ -0,0 +1,1 @@\n+star\n");
  // Git would read ":(top)" as pathspec magic and find the changed a.txt; the empty result shows
  // that the text is taken literally.
  EXPECT_EQ(diff(":(top)a.txt"), "");  // no such file: nothing to read
}

TEST_F(Repo, UntrackedSpecialFilesGiveNothingInsteadOfBlocking) {
  write("keep.txt", "k\n");
  commit_all();
  // Opening a pipe for reading waits for a writer, and there is none here, so reading it like a
  // normal file would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(diff("pipe"), "");
  EXPECT_EQ(diff("missing.txt"), "");
}

TEST_F(Repo, PathsOutsideTheRootAreRefusedBeforeGitRuns) {
  write("in/a.txt", "x\n");
  kestrun_test::write_file(dir.path() / "outside.txt", "secret\n");
  // The link's name lies inside the root and its target outside, so the check has to follow links.
  fs::create_symlink(dir.path() / "outside.txt", root / "in" / "link.txt");
  const std::string r = root.string();
  // "./in/a.txt" and "in/../in/a.txt" lead to a file that is inside the root and are refused all
  // the same: a leading "." and any ".." are rejected by their form, not by where they end up.
  for (std::string p :
       std::vector<std::string>{"../outside.txt", "./in/a.txt", "in/../in/a.txt", "in/..",
                                (dir.path() / "outside.txt").string(), "in/link.txt"}) {
    auto got = git_diff_file(r, p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().message, p + ": o arquivo precisa estar dentro de " + r);
  }
}
