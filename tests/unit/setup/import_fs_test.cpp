/*
 * Checks path mapping, JSON path rewriting, JSON printing and tree copying, first on plain text
 * and then on real files in a temporary folder. The path tests compare results for made-up home
 * folders that need not exist. The copy tests build a source tree, run one copy mode and then read
 * back content, permission bits or inode numbers, since an inode tells a hard link from a copy.
 * Failures are compared as whole messages, so the path named in an error and its system text are
 * part of what is fixed here.
 */
#include "src/setup/import_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>

#include "core/system/os_error.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::read_file;
using kestrun_test::TempDir;
using kestrun_test::write_file;
using nlohmann::json;

namespace {

// The order is the application's home folder, its agent folder, then the Brel folder. The expected
// strings in the tests below are spelled from these three values, so they must change together.
ImportDirs sample_dirs() {
  return ImportDirs{"/home/u/.kestrun", "/home/u/.kestrun/agent", "/home/u/.brel"};
}

// Uses stat rather than lstat, so a link reports the mode and inode of its target. A failed call
// marks the test as failed but still returns a zeroed struct, because a function that returns a
// value cannot hold an ASSERT.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace

TEST(AppPathFor, MapsAgentPlacesToTheAgentFolderAndTheRestToTheHomeFolder) {
  ImportDirs dirs = sample_dirs();
  struct Case {
    const char* relative;
    const char* expected;
  } cases[] = {
      {"agent/AGENTS.md", "/home/u/.kestrun/agent/AGENTS.md"},
      {"agent", "/home/u/.kestrun/agent"},
      {"agent/skills/a/run.sh", "/home/u/.kestrun/agent/skills/a/run.sh"},
      {"plugins/cache", "/home/u/.kestrun/plugins/cache"},
      {"agentx/y", "/home/u/.kestrun/agentx/y"},
  };
  // The last case guards the match by whole path component: "agentx/y" starts with the letters of
  // "agent" but belongs to the home folder.
  for (const auto& c : cases) {
    EXPECT_EQ(app_path_for(dirs, c.relative), fs::path(c.expected)) << c.relative;
  }
}

TEST(RewriteBrelPaths, RewritesPlacesStrictlyInsideTheBrelFolderOnly) {
  ImportDirs dirs = sample_dirs();
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"/home/u/.brel/agent/skills/a/run.sh", "/home/u/.kestrun/agent/skills/a/run.sh"},
      {"/home/u/.brel/bin/tool", "/home/u/.kestrun/bin/tool"},
      {"/home/u/.brel/agent", "/home/u/.kestrun/agent"},
      {"/home/u/.brel", "/home/u/.brel"},
      {"/home/u/.brel/", "/home/u/.brel/"},
      {"/home/u/.brel/../x", "/home/u/.brel/../x"},
      {"/home/u/.brelx/y", "/home/u/.brelx/y"},
      {"npx", "npx"},
  };
  // Four of these cases hold the boundary. The Brel folder itself, with or without a trailing
  // slash, is not inside it; "/home/u/.brel/../x" climbs out again; and "/home/u/.brelx/y" only
  // shares the text prefix. A plain prefix replacement would change them.
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_brel_paths(json(c.text), dirs), json(c.expected)) << c.text;
  }
}

TEST(RewriteBrelPaths, KeepsTheShapeOfArraysAndObjectsAndLeavesOtherValues) {
  // Mixes strings with a number, null and a boolean, one level down in an array, to show that
  // non-strings pass through in place. HOME stays because "/home/u" is above the Brel folder.
  json value = {{"command", "/home/u/.brel/bin/server"},
                {"args", {"--root", "/home/u/.brel/agent/data", 3, nullptr, true}},
                {"env", {{"HOME", "/home/u"}}}};
  json expected = {{"command", "/home/u/.kestrun/bin/server"},
                   {"args", {"--root", "/home/u/.kestrun/agent/data", 3, nullptr, true}},
                   {"env", {{"HOME", "/home/u"}}}};
  EXPECT_EQ(rewrite_brel_paths(value, sample_dirs()), expected);
}

TEST(PrettyJson, WritesMembersInNameOrderTwoSpacesDeep) {
  // The default json object sorts its keys, so "b" given first is printed second. An empty array
  // stays on one line instead of opening an indented block.
  json value = {{"b", 1}, {"a", json::array()}};
  EXPECT_EQ(pretty_json(value), "{\n  \"a\": [],\n  \"b\": 1\n}");

  json nested = {{"list", {1, "x", json::object()}}, {"obj", {{"k", false}}}, {"n", nullptr}};
  EXPECT_EQ(pretty_json(nested),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"n\": null,\n"
            "  \"obj\": {\n"
            "    \"k\": false\n"
            "  }\n"
            "}");
}

TEST(PrettyJson, NumbersAndStrings) {
  struct Case {
    json value;
    const char* expected;
  } cases[] = {
      {json(-42), "-42"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(0.1), "0.1"},
      {json(1.0 / 3.0), "0.3333333333333333"},
      {json(2.5), "2.5"},
      {json(100.0), "100.0"},
      {json(1e300), "1e+300"},
      {json(std::nan("")), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      {json("a\"b\\c\n\x01 ção"), "\"a\\\"b\\\\c\\n\\u0001 ção\""},
  };
  // The largest unsigned 64-bit value must not pass through a double, which would round it. 100.0
  // keeps its ".0" so it reads back as a floating-point number, and NaN and infinity become null
  // because JSON has no form for them. In the string case, the space after \x01 ends the hex
  // escape; otherwise the following c would be read as another hex digit.
  for (const auto& c : cases) EXPECT_EQ(pretty_json(c.value), c.expected);
  // Every finite number reads back as the same double.
  for (double d : {0.1, 1.0 / 3.0, 123456.789e-12, 5e-324}) {
    // 5e-324 is the smallest positive double, where a fixed number of decimals would lose the
    // value.
    EXPECT_EQ(json::parse(pretty_json(json(d))).get<double>(), d);
  }
}

TEST(WriteJsonPretty, AddsOneNewlineAndReportsTheFailedPath) {
  TempDir dir;
  // The folder "sub" is not there yet, so the write has to create it.
  fs::path file = dir / "sub" / "doc.json";
  ASSERT_TRUE(write_json_pretty(file, json{{"b", 1}, {"a", json::array()}}));
  EXPECT_EQ(read_file(file), "{\n  \"a\": [],\n  \"b\": 1\n}\n");

  // A folder where the file should go makes the write fail with EISDIR even for a user who may
  // write anywhere, which a permission-based failure would not.
  fs::create_directories(dir / "taken.json");
  auto r = write_json_pretty(dir / "taken.json", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "taken.json").string() + ": " + os_error_text(EISDIR));
}

TEST(PathError, ShowsThePathLossilyAndTheSystemDescription) {
  // The byte 0xFF is never valid UTF-8, so it must appear as U+FFFD, the bytes EF BF BD, to keep
  // the message valid text.
  EXPECT_EQ(path_error(fs::path("/x/a\xff"), ENOENT),
            "/x/a\xEF\xBF\xBD: No such file or directory (os error 2)");
}

TEST(CopyTree, ReplacesFilesMergesFoldersAndKeepsPermissionBits) {
  TempDir dir;
  write_file(dir / "src/a.txt", "new a");
  write_file(dir / "src/sub/b.sh", "#!/bin/sh\n");
  ::chmod((dir / "src/sub/b.sh").c_str(), 0750);
  // Longer than "new a" on purpose: a copy that overwrote without truncating would leave the old
  // tail behind.
  write_file(dir / "dst/a.txt", "old content that is longer");
  write_file(dir / "dst/only-here.txt", "stays");

  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst/a.txt"), "new a");
  EXPECT_EQ(read_file(dir / "dst/sub/b.sh"), "#!/bin/sh\n");
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(stat_of(dir / "dst/sub/b.sh").st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(dir / "dst/only-here.txt"), "stays");

  // A single file onto an existing file, into missing parent folders.
  ASSERT_TRUE(copy_tree(dir / "src/a.txt", dir / "dst/a.txt"));
  ASSERT_TRUE(copy_tree(dir / "src/a.txt", dir / "deep/er/a.txt"));
  EXPECT_EQ(read_file(dir / "deep/er/a.txt"), "new a");
}

TEST(CopyTree, MissingSourceFailsWithTheDestinationPath) {
  TempDir dir;
  // The source is what is missing, yet the error names the destination. Callers that show this
  // message depend on that choice.
  auto r = copy_tree(dir / "missing", dir / "out/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "out/file").string() + ": No such file or directory (os error 2)");
}

TEST(CopyTree, FollowsLinksToFilesAndFolders) {
  TempDir dir;
  write_file(dir / "elsewhere/data.txt", "data");
  write_file(dir / "elsewhere/inner/x.txt", "x");
  fs::create_directories(dir / "src");
  fs::create_symlink(dir / "elsewhere/data.txt", dir / "src/link.txt");
  fs::create_symlink(dir / "elsewhere/inner", dir / "src/linked");
  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst/link.txt"));
  EXPECT_EQ(read_file(dir / "dst/link.txt"), "data");
  EXPECT_EQ(read_file(dir / "dst/linked/x.txt"), "x");
}

TEST(CopyTree, AFileCopiedOntoItselfKeepsItsContent) {
  TempDir dir;
  write_file(dir / "tree/a.txt", "precious");
  // Through this link, source and destination are the same file under two paths. Opening the
  // destination with truncation before reading would empty the source.
  fs::create_symlink(dir / "tree", dir / "alias");
  ASSERT_TRUE(copy_tree(dir / "tree", dir / "alias"));
  EXPECT_EQ(read_file(dir / "tree/a.txt"), "precious");
  // A hard link has no target path to resolve, so comparing resolved paths cannot catch this case;
  // device and inode numbers can.
  fs::create_hard_link(dir / "tree/a.txt", dir / "hard.txt");
  ASSERT_TRUE(copy_tree(dir / "tree/a.txt", dir / "hard.txt"));
  EXPECT_EQ(read_file(dir / "hard.txt"), "precious");
}

TEST(CopyTree, ANamedPipeIsRefusedInsteadOfWaitedOn) {
  TempDir dir;
  fs::create_directories(dir / "src");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
  // copy has to look at the file type before it opens the entry.
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
  auto r = copy_tree(dir / "src", dir / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path_error(dir / "dst/pipe", EINVAL));
}

TEST(LinkOrCopyTree, NeverChangesAnExistingFileAndLinksNewOnes) {
  TempDir dir;
  write_file(dir / "src/kept.bin", "source version");
  write_file(dir / "src/new.bin", "fresh");
  write_file(dir / "src/sub/deep.bin", "deep");
  write_file(dir / "dst/kept.bin", "destination version");
  ::chmod((dir / "dst/kept.bin").c_str(), 0600);

  ASSERT_TRUE(link_or_copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst/kept.bin"), "destination version");
  EXPECT_EQ(stat_of(dir / "dst/kept.bin").st_mode & 07777, 0600u);
  // Different inodes show that the existing file was not swapped for a link; the next check
  // expects equal inodes, which means a hard link. Both trees share one temporary folder, so
  // linking is possible.
  EXPECT_NE(stat_of(dir / "dst/kept.bin").st_ino, stat_of(dir / "src/kept.bin").st_ino);
  EXPECT_EQ(stat_of(dir / "dst/new.bin").st_ino, stat_of(dir / "src/new.bin").st_ino);
  EXPECT_EQ(read_file(dir / "dst/sub/deep.bin"), "deep");

  // Through a link at the source the destination links the file itself.
  fs::create_symlink(dir / "src/new.bin", dir / "src/alias.bin");
  // This second run meets the files of the first one, so it also shows that existing entries do
  // not make the call fail.
  ASSERT_TRUE(link_or_copy_tree(dir / "src", dir / "dst"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst/alias.bin"));
  EXPECT_EQ(stat_of(dir / "dst/alias.bin").st_ino, stat_of(dir / "src/new.bin").st_ino);
}

TEST(TreeCopies, ALinkBackUpTheTreeFailsQuicklyWithTheLoopError) {
  TempDir dir;
  write_file(dir / "src/a/file.txt", "x");
  // Two links to ancestors: without the check the copy grows exponentially.
  fs::create_symlink(dir / "src", dir / "src/a/up");
  fs::create_symlink("..", dir / "src/a/parent");
  for (auto mode : {TreeCopyMode::Replace, TreeCopyMode::LinkOrKeep, TreeCopyMode::KeepExisting}) {
    // A separate folder for each mode keeps the partial output of one failed run from affecting
    // the next.
    fs::path out = dir / ("out" + std::to_string(static_cast<int>(mode)));
    auto done =
        std::async(std::launch::async, [&] { return copy_tree_as(dir / "src", out, mode); });
    // The worker thread makes the time limit observable. The future is declared last, and its
    // destructor waits for the thread, so the captured folder paths outlive their use.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    // The listing order decides which of the two links is met first.
    EXPECT_TRUE(r.error() == path_error(dir / "src/a/up", ELOOP) ||
                r.error() == path_error(dir / "src/a/parent", ELOOP))
        << r.error();
    EXPECT_NE(r.error().find("Too many levels of symbolic links (os error 40)"), std::string::npos);
  }
}

TEST(TreeCopies, TheSameFolderReachedTwiceWithoutALoopIsCopiedTwice) {
  TempDir dir;
  write_file(dir / "shared/x.txt", "x");
  // Two links to one folder are not a loop, since neither leads back to a folder being copied at
  // that moment. Remembering every folder ever visited, instead of just the current ancestors,
  // would break this.
  fs::create_directories(dir / "src");
  fs::create_symlink(dir / "shared", dir / "src/one");
  fs::create_symlink(dir / "shared", dir / "src/two");
  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst/one/x.txt"), "x");
  EXPECT_EQ(read_file(dir / "dst/two/x.txt"), "x");
}

TEST(MakeDirs, CreatesParentsAndFailsOnAFileInTheWay) {
  TempDir dir;
  EXPECT_EQ(make_dirs(dir / "a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // Existing folders count as success, so the call can be repeated. The result is 0 or an errno
  // value: EEXIST for a file at the final place, ENOTDIR for a file used as a parent.
  EXPECT_EQ(make_dirs(dir / "a/b/c"), 0);
  write_file(dir / "file", "");
  EXPECT_EQ(make_dirs(dir / "file"), EEXIST);
  EXPECT_EQ(make_dirs(dir / "file/sub"), ENOTDIR);
}
