// The check before an update is downloaded: can the copy's folder take a new
// file? Tried on a folder that takes it, one that is gone and one that is
// read-only (a read-only bind mount in a private mount namespace, which root
// respects too; skipped, saying so, where no namespace can be made).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "src/setup/update_apply.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::names_in;

// The probe's error number for `folder` made read-only, taken in a child
// process with a mount namespace of its own; -1 with `why` when no such
// namespace can be made here.
int probe_read_only(const fs::path& folder, std::string& why) {
  if (::geteuid() != 0) {
    // Permission bits are enough for everyone but root.
    ::chmod(folder.c_str(), 0555);
    auto probe = probe_folder(folder);
    ::chmod(folder.c_str(), 0755);
    return probe ? 0 : probe.error();
  }
  int out[2];
  if (::pipe(out) != 0) return why = "no pipe", -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    int result = -1;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      auto probe = probe_folder(folder);
      result = probe ? 0 : probe.error();
    } else {
      result = -1000 - errno;
    }
    (void)!::write(out[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(out[1]);
  int result = -1;
  const bool got = ::read(out[0], &result, sizeof result) == sizeof result;
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got) return why = "the child gave no answer", -1;
  if (result <= -1000) {
    why = "no private read-only mount here: " + std::string(std::strerror(-1000 - result));
    return -1;
  }
  return result;
}

TEST(UpdateFolderProbe, AFolderThatTakesANewFileIsLeftAsItWas) {
  kestrun_test::TempDir dir;
  kestrun_test::write_file(dir / "Kestrun.AppImage", "old");
  auto probe = probe_folder(dir.path());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Kestrun.AppImage"}));

  auto gone = probe_folder(dir / "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ENOENT);
}

TEST(UpdateFolderProbe, AReadOnlyFolderIsRefusedWithTheReadOnlyMessage) {
  kestrun_test::TempDir dir;
  kestrun_test::write_file(dir / "Kestrun.AppImage", "old");
  std::string why;
  const int error = probe_read_only(dir.path(), why);
  if (error == -1) GTEST_SKIP() << why;
  EXPECT_TRUE(error == EROFS || error == EACCES) << error;
  EXPECT_EQ(unwritable_folder_message(error), kReadOnlyFolder);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Kestrun.AppImage"}));
}

TEST(UpdateFolderProbe, MessagesByErrorAndTheFolderOfEachMode) {
  for (int e : {EACCES, EPERM, EROFS}) EXPECT_EQ(unwritable_folder_message(e), kReadOnlyFolder);
  for (int e : {ENOENT, ENOSPC, EDQUOT, EIO}) {
    EXPECT_EQ(unwritable_folder_message(e), kUnwritableFolder);
  }
  for (std::string_view text : {kReadOnlyFolder, kUnwritableFolder}) {
    EXPECT_EQ(text.find("os error"), std::string_view::npos);
    EXPECT_NE(text.find("baixe a versão nova no site"), std::string_view::npos);
  }

  kestrun_test::ScopedEnv env;
  env.set("APPIMAGE", "/opt/apps/Kestrun.AppImage");
  EXPECT_EQ(replacement_folder(Bundle{}), fs::path("/opt/apps"));
  EXPECT_EQ(replacement_folder(Extracted{"/home/u/kestrun", "/home/u/kestrun/Kestrun.AppImage"}),
            fs::path("/home/u/kestrun"));
  EXPECT_EQ(replacement_folder(Unsupported{"não"}), std::nullopt);
  env.set("APPIMAGE", "");
  EXPECT_EQ(replacement_folder(Bundle{}), std::nullopt);
}

}  // namespace
}  // namespace kestrun::setup
