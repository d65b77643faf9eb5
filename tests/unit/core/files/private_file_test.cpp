/*
 * Checks that private files are written through a temporary file beside the target, end up
 * readable by the owner alone, and leave the old content in place on failure. The tests compute
 * the temporary name with private_temp_path, which lets them put obstacles exactly where the
 * writer will work and look for leftovers afterwards.
 */
#include "core/files/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::read_file;
using kestrun_test::write_file;
namespace fs = std::filesystem;

namespace {

class PrivateFile : public testing::Test {
 protected:
  kestrun_test::TempDir dir_;
  const fs::path root_ = dir_ / "private";
};

}  // namespace

TEST_F(PrivateFile, TemporaryNames) {
  const std::string pid = std::to_string(::getpid());
  // The last extension is replaced, not extended: with process id 42, devices.json gives
  // devices.tmp42. A name without an extension just gets the suffix.
  EXPECT_EQ(kestrun::private_temp_path("/d/devices.json"), fs::path("/d/devices.tmp" + pid));
  EXPECT_EQ(kestrun::private_temp_path("/d/host.key"), fs::path("/d/host.tmp" + pid));
  EXPECT_EQ(kestrun::private_temp_path("/d/enabled"), fs::path("/d/enabled.tmp" + pid));
}

TEST_F(PrivateFile, CreatesFoldersAndStaysPrivateUnderOpenUmask) {
  // A umask of 0 masks nothing, so the 0600 found below must come from the writer itself. The mask
  // is process-wide and is restored before an assertion can leave the test.
  const mode_t old = ::umask(0);
  const fs::path target = root_ / "a" / "b" / "host.key";
  auto r = kestrun::write_private_file(target, "secret");
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(kestrun::private_temp_path(target)));

  ASSERT_TRUE(kestrun::write_private_file(target, ""));  // empty content replaces too
  EXPECT_EQ(read_file(target), "");
}

TEST_F(PrivateFile, StaleTemporaryLinkIsNeverFollowed) {
  fs::create_directories(root_);
  const fs::path target = root_ / "host.key";
  const fs::path victim = root_ / "victim";
  write_file(victim, "untouched");
  // Opening this name and following the link would put the key into victim.
  fs::create_symlink(victim, kestrun::private_temp_path(target));

  ASSERT_TRUE(kestrun::write_private_file(target, "key"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(target), "key");
  // Renaming the stale link into place would leave the target a link, so the target's own type is
  // checked too.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PrivateFile, FailureKeepsTheOldContent) {
  fs::create_directories(root_);
  const fs::path target = root_ / "devices.json";
  write_file(target, "old");

  // The temporary name is taken by a folder that cannot be removed as a file.
  fs::create_directories(kestrun::private_temp_path(target) / "inside");
  auto r = kestrun::write_private_file(target, "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(target), "old");
  fs::remove_all(kestrun::private_temp_path(target));

  // The rename fails over a non-empty folder: the temporary file is removed.
  const fs::path folder = root_ / "mode.json";
  fs::create_directories(folder / "x");
  auto r2 = kestrun::write_private_file(folder, "new");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(kestrun::private_temp_path(folder)));

  // A parent that is a file cannot become a folder.
  auto r3 = kestrun::write_private_file(target / "sub.json", "x");
  ASSERT_FALSE(r3);
  // Reading the old text also shows that target was not replaced by a folder to make room for the
  // child.
  EXPECT_EQ(read_file(target), "old");
}
