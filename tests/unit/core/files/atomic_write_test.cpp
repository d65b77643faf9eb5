/*
 * Checks write_atomic on real files in a temporary folder: the content, the permission bits and
 * the absence of temporary files afterwards. A target that is a link is written through to the
 * file it names, and a dangling link is replaced by a regular file. Failed writes must leave what
 * was there untouched. Two helpers serve the tests: one reads the mode, the other counts leftover
 * temporary files by name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files/atomic_write.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::read_file;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {
// Follows links, so for a link this gives the mode of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Temporary files of a target named `name` left in `dir`.
int leftovers(const fs::path& dir, const std::string& name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string f = e.path().filename().string();
    // Matches names such as ".state.json.X.tmp". The length test keeps the subtraction from
    // wrapping on short names. Since only the start is compared, "f" also covers targets whose
    // names begin with f.
    if (f.rfind("." + name, 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".tmp") ++n;
  }
  return n;
}
}  // namespace

TEST(WriteAtomic, NewFileWithParentsAndUmaskMode) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. With 022 a new file gets 0666 less 022, which is 0644.
  mode_t old = ::umask(022);
  fs::path target = dir / "a/b/state.json";
  auto r = write_atomic(target, "{\"x\":1}");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(leftovers(dir / "a/b", "state.json"), 0);
}

TEST(WriteAtomic, KeepsTheTargetsPermissionBits) {
  TempDir dir;
  // 04750 carries the set-user-ID bit, which Linux clears when an unprivileged process writes to
  // the file, so the mode has to be applied after the content.
  for (mode_t mode : {mode_t(0600), mode_t(0755), mode_t(04750)}) {
    // The mode is printed in decimal: 0600 gives "f384", 0755 gives "f493" and 04750 gives
    // "f2536".
    fs::path target = dir / ("f" + std::to_string(mode));
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    auto r = write_atomic(target, "new content");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), mode);
  }
  EXPECT_EQ(leftovers(dir.path(), "f"), 0);
}

TEST(WriteAtomic, WritesThroughALinkToItsTarget) {
  TempDir dir;
  write_file(dir / "real/data.json", "old");
  ::chmod((dir / "real/data.json").c_str(), 0600);
  // The link text is relative and is resolved from the folder holding the link, not from the
  // working directory.
  fs::create_symlink("real/data.json", dir / "link.json");
  auto r = write_atomic(dir / "link.json", "new");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(dir / "real/data.json"), "new");
  EXPECT_EQ(mode_of(dir / "real/data.json"), 0600u);
  // Both folders are checked, the target's and the link's, as a temporary file could have been
  // left in either.
  EXPECT_EQ(leftovers(dir / "real", "data.json"), 0);
  EXPECT_EQ(leftovers(dir.path(), "link.json"), 0);
}

TEST(WriteAtomic, ReplacesADanglingLinkByAFile) {
  TempDir dir;
  fs::create_symlink("missing/target", dir / "dangling");
  auto r = write_atomic(dir / "dangling", "content");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::is_symlink(dir / "dangling"));
  EXPECT_TRUE(fs::is_regular_file(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "dangling"), "content");
  // The link's target is not created, nor is the folder it would need.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteAtomic, FailsOnADirectoryAndLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // The folder has content, so the checks below can tell an untouched folder from one that was
  // removed and made again.
  write_file(dir / "folder/inside", "x");
  auto r = write_atomic(dir / "folder", "content");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::is_a_directory) << r.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(read_file(dir / "folder/inside"), "x");
  EXPECT_EQ(leftovers(dir.path(), "folder"), 0);
}

TEST(WriteAtomic, FailsWhenAFileBlocksTheParent) {
  TempDir dir;
  write_file(dir / "plain", "x");
  auto r = write_atomic(dir / "plain/child.json", "content");
  // Only the failure is required here, not a particular error code.
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(WriteAtomic, ZeroBytesGiveAnEmptyFile) {
  TempDir dir;
  // Starts with content, so a size of 0 shows that the empty write replaced it and was not
  // skipped.
  write_file(dir / "f", "something");
  ASSERT_TRUE(write_atomic(dir / "f", ""));
  EXPECT_EQ(fs::file_size(dir / "f"), 0u);
}
