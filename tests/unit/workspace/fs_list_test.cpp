/*
 * Checks how a folder is listed: the order of entries, which hidden and ignored ones appear, and
 * how links, invalid names and errors are shown. Tests build real folders and call list_dir for
 * typed entries or fs_list for the same listing as JSON; the two flags after the path let in
 * dot-names and ignored entries, in that order. The lower-case key is also tested on its own, and
 * a further test shows the byte order of lower-cased names in a listing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/workspace/files.hpp"
#include "unit/support/git_env.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::workspace;
using kestrun_test::IsolatedGitHome;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// Keeps the order of the listing, so one comparison checks both which entries are there and how
// they are sorted.
std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Gives the first match or null. The pointer leads into entries, so the list has to outlive it.
const FsEntry* find(const std::vector<FsEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Each test lists folders in its own temporary folder, with a home of its
// own there so that no git configuration of the machine's marks anything
// ignored.
class FsList : public ::testing::Test {
 protected:
  // Must stay ahead of git, which is built from it and is destroyed before it.
  TempDir dir;
  IsolatedGitHome git{dir};
};

}  // namespace

TEST_F(FsList, DirectoriesFirstThenCaseInsensitiveOrder) {
  fs::path d = dir / "w";
  fs::create_directories(d / "src");
  fs::create_directories(d / "Docs");
  write_file(d / "README.md", "# x");
  write_file(d / "build.rs", "fn main() {}");
  auto listed = list_dir(d, false, false);
  ASSERT_TRUE(listed);
  // Case is set aside within each group: build.rs comes before README.md, although a capital R is
  // a smaller byte than b.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"Docs", "src", "build.rs", "README.md"}));

  auto json = fs_list(d.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->size(), 4u);
  // Keys in their fixed order.
  std::vector<std::string> keys;
  // Index 2 is build.rs, the first file after the two folders; its text is 12 bytes long. Folders
  // report size 0 whatever the file system says.
  for (auto it = (*json)[2].begin(); it != (*json)[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "size", "mtime", "ignored"}));
  EXPECT_EQ((*json)[2]["path"], (d / "build.rs").string());
  EXPECT_EQ((*json)[2]["size"], 12);
  EXPECT_EQ((*json)[0]["size"], 0);
}

TEST_F(FsList, EmptyFolderAndTrailingSlash) {
  fs::create_directories(dir / "e");
  auto empty = fs_list((dir / "e").string(), false, false);
  ASSERT_TRUE(empty);
  // An empty folder must give an empty array and not null.
  EXPECT_TRUE(empty->is_array());
  EXPECT_TRUE(empty->empty());

  write_file(dir / "e/a", "");
  auto listed = list_dir((dir / "e").string() + "/", false, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The slash given at the end is not doubled in the entry's path.
  EXPECT_EQ((*listed)[0].path, (dir / "e/a").string());
}

TEST_F(FsList, IgnoredEntriesAndTheGitFolder) {
  fs::path repo = dir / "repo";
  // An empty .git folder is enough to make the rules in .gitignore count.
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "target/debug");
  fs::create_directories(repo / "src");
  write_file(repo / ".gitignore", "target/\n.env\n");
  write_file(repo / ".env", "SECRET=1");
  write_file(repo / ".hidden", "");

  auto plain = list_dir(repo, false, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"src"}));

  auto with_ignored = list_dir(repo, false, true);
  ASSERT_TRUE(with_ignored);
  EXPECT_EQ(names(*with_ignored), (std::vector<std::string>{"src", "target"}));
  EXPECT_TRUE(find(*with_ignored, "target")->ignored);
  EXPECT_FALSE(find(*with_ignored, "src")->ignored);

  auto hidden = list_dir(repo, true, false);
  ASSERT_TRUE(hidden);
  // Dot-names are let in, but .env is also ignored and so stays out.
  EXPECT_EQ(names(*hidden), (std::vector<std::string>{"src", ".gitignore", ".hidden"}));

  // An ignored dot-name needs both flags; ".git" never shows.
  auto all = list_dir(repo, true, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"src", "target", ".env", ".gitignore", ".hidden"}));
  EXPECT_TRUE(find(*all, ".env")->ignored);

  // Inside the ignored folder each entry is judged by its own path.
  auto inside = list_dir(repo / "target", false, false);
  ASSERT_TRUE(inside);
  EXPECT_EQ(names(*inside), (std::vector<std::string>{"debug"}));
  EXPECT_FALSE((*inside)[0].ignored);
}

TEST_F(FsList, NothingIgnoredOutsideARepository) {
  fs::path d = dir / "plain";
  fs::create_directories(d / "target");
  write_file(d / ".gitignore", "target/\n");
  auto listed = list_dir(d, false, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"target"}));

  // A ".jj" folder makes a repository too.
  fs::create_directories(d / ".jj");
  listed = list_dir(d, false, false);
  ASSERT_TRUE(listed);
  // The same rule now hides target, and the two names left start with a dot, so nothing remains.
  EXPECT_TRUE(listed->empty());
}

TEST_F(FsList, LinksAndInvalidNames) {
  fs::path d = dir / "l";
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "to_dir");
  fs::create_symlink(d / "missing", d / "dangling");
  write_file(d / std::string("bad\xff.txt"), "x");

  auto listed = list_dir(d, false, false);
  ASSERT_TRUE(listed);
  // A link to a folder is listed as a folder, while a dangling one has no target to ask and is
  // described by the link itself.
  const FsEntry* to_dir = find(*listed, "to_dir");
  ASSERT_NE(to_dir, nullptr);
  EXPECT_TRUE(to_dir->is_dir);
  EXPECT_EQ(to_dir->size, 0u);
  const FsEntry* dangling = find(*listed, "dangling");
  ASSERT_NE(dangling, nullptr);
  EXPECT_FALSE(dangling->is_dir);
  EXPECT_EQ(dangling->size, (d / "missing").string().size());  // the link's own size
  // The single byte 0xFF is shown as the three bytes of U+FFFD, in the path as well, so that path
  // is text for display and does not name the file on disk.
  const FsEntry* bad = find(*listed, "bad\xEF\xBF\xBD.txt");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->path, (d / "bad\xEF\xBF\xBD.txt").string());
}

TEST_F(FsList, InvalidNameIsJudgedOnItsRawBytes) {
  fs::path repo = dir / "r";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*\xff\n");
  write_file(repo / std::string("a\xff"), "");
  write_file(repo / "a\xEF\xBF\xBD", "");
  auto listed = list_dir(repo, false, true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Both show the same text; only the raw name matches the pattern.
  int ignored = 0;
  // Counted over the whole list because find() would stop at the first of the two equal names.
  for (const auto& e : *listed) ignored += e.ignored ? 1 : 0;
  EXPECT_EQ(ignored, 1);
}

TEST_F(FsList, ErrorsCarryThePathAndTheSystemError) {
  std::string missing = (dir / "nope").string();
  auto r = fs_list(missing, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, missing + ": No such file or directory (os error 2)");

  write_file(dir / "file", "x");
  auto f = fs_list((dir / "file").string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, (dir / "file").string() + ": Not a directory (os error 20)");
}

TEST(LowercaseKey, FullUnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"README.md", "readme.md"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été
      // ΟΔΟΣ -> οδος with the final sigma
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      // ΣΑ -> σα: not final
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      // İ -> i + combining dot above (the full mapping)
      {"\xC4\xB0", "i\xCC\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_key(c.in), c.out) << c.in;
}

TEST_F(FsList, SortsByLowerCaseBytesWithPrefixesFirst) {
  fs::path d = dir / "s";
  for (const char* n : {"b", "B1", "a", "\xC3\x89t\xC3\xA9", "ab", "Z"}) write_file(d / n, "");
  auto listed = list_dir(d, false, false);
  ASSERT_TRUE(listed);
  // The keys compare as bytes: a, ab, b, b1, z, then the accented name, whose first byte 0xC3 is
  // above all ASCII letters. It therefore comes last and not next to e.
  EXPECT_EQ(names(*listed),
            (std::vector<std::string>{"a", "ab", "b", "B1", "Z", "\xC3\x89t\xC3\xA9"}));
}
