// Writing to a path resolved once: nothing on the way is followed again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files/atomic_write.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::read_file;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {
// Uses lstat, so a link is reported as itself and not as its target. The struct starts zeroed, so
// a failed call gives 0, which matches no mode expected here.
mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}
}  // namespace

TEST(WriteAtomicNoFollow, WritesCreatesFoldersAndKeepsTheMode) {
  TempDir dir;
  // The temporary folder may itself lie behind a link, and this function refuses links on the way,
  // so the root is resolved first.
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "kept", "old");
  ::chmod((root / "kept").c_str(), 0640);
  ASSERT_TRUE(write_atomic_no_follow(root / "kept", "new"));
  EXPECT_EQ(read_file(root / "kept"), "new");
  // 0640 differs from the usual 0644 of a new file, so it shows that the old mode was carried
  // over.
  EXPECT_EQ(mode_bits(root / "kept"), 0640u);

  ASSERT_TRUE(write_atomic_no_follow(root / "a/b/c.txt", "deep"));
  EXPECT_EQ(read_file(root / "a/b/c.txt"), "deep");
  // Counts every entry whatever its name, so a temporary file would be noticed under any naming
  // scheme.
  int entries = 0;
  for (auto it = fs::directory_iterator(root / "a/b"); it != fs::directory_iterator(); ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temporary left behind
}

TEST(WriteAtomicNoFollow, NeverWritesThroughALink) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "outside/secret", "untouched");
  fs::create_directories(root / "work");

  // A link in the file's place is replaced, its target left alone.
  fs::create_symlink(root / "outside/secret", root / "work/name");
  ASSERT_TRUE(write_atomic_no_follow(root / "work/name", "data"));
  EXPECT_FALSE(fs::is_symlink(root / "work/name"));
  EXPECT_EQ(read_file(root / "work/name"), "data");
  EXPECT_EQ(read_file(root / "outside/secret"), "untouched");

  // A link in a folder's place fails the write.
  fs::create_symlink(root / "outside", root / "work/folder");
  // The link leads to a folder that does hold "secret", so following it would succeed and change
  // that file.
  auto through_folder = write_atomic_no_follow(root / "work/folder/secret", "data");
  ASSERT_FALSE(through_folder);
  // Either error may come from the system when a link is refused where a folder is expected.
  EXPECT_TRUE(through_folder.error() == std::errc::not_a_directory ||
              through_folder.error() == std::errc::too_many_symbolic_link_levels)
      << through_folder.error().message();
  EXPECT_EQ(read_file(root / "outside/secret"), "untouched");
}

TEST(WriteAtomicNoFollow, RefusesPathsThatAreNotResolved) {
  // In turn: a relative path, one with "..", one with ".", the root, which has no file name, and
  // an empty path. All five must give invalid_argument, not an error from trying the write.
  for (const char* path : {"relative/file", "/tmp/../etc/x", "/tmp/./x", "/", ""}) {
    SCOPED_TRACE(path);
    auto r = write_atomic_no_follow(path, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
  }
}
