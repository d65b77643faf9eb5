// Staging a new version in an installation folder with a stand-in AppImage,
// and the restart through a stand-in launcher and application control.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "src/setup/update_apply.hpp"
#include "src/setup/update_flow.hpp"
#include "unit/setup/update_fixture.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::names_in;
using kestrun_test::read_file;
using kestrun_test::write_file;

// The start of a message that ends with the system's own text; the next constant is the full
// message for a package that ran but gave no usable folder.
constexpr const char* kPrepareFailed = "Não foi possível preparar a versão nova: ";
constexpr const char* kNotExtracted =
    "Não foi possível preparar a versão nova: o pacote baixado não pôde ser extraído";

// A stand-in AppImage: on "--appimage-extract" it runs `extract` in its
// working folder, which should leave squashfs-root behind.
std::string fake_appimage(const std::string& extract) {
  // Any other argument list exits with 9, so a call that differs from a lone --appimage-extract
  // shows up as a failed extraction.
  return "#!/bin/sh\n"
         "if [ \"$1\" != --appimage-extract ] || [ $# -ne 1 ]; then exit 9; fi\n" +
         extract + "\n";
}

// The environment and the working folder are written inside squashfs-root, because its content
// ends up in app.novo and so carries the evidence out of the temporary extraction folder.
const std::string kGoodExtract =
    "mkdir squashfs-root || exit 1\n"
    "printf '#!/bin/sh\\necho nova\\n' > squashfs-root/AppRun\n"
    "chmod 755 squashfs-root/AppRun\n"
    "env > squashfs-root/extract-env\n"
    "pwd > squashfs-root/extract-cwd\n"
    "exit 0";

UpdateRecord record_for(const std::string& version) {
  UpdateRecord r;
  r.current_version = "0.26.8";
  r.version = version;
  return r;
}

// Stages into a temporary installation folder that already holds an old Kestrun.AppImage with
// known text, so a test can tell whether it was replaced.
class UpdateApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_ / "instalacao";
    fs::create_directories(install_);
    write_file(install_ / "Kestrun.AppImage", "a versão antiga");
    // What the application's own environment may hold when it runs from an
    // AppImage; the extraction must see none of it.
    env_.set("APPIMAGE", (install_ / "Kestrun.AppImage").string())
        .set("APPDIR", "/tmp/.mount_kestrun")
        .set("LD_LIBRARY_PATH", "/tmp/.mount_kestrun/usr/lib");
  }

  // Builds the install mode from `install_` at the time of the call, so a test may point that
  // member elsewhere first. The package text stands for the downloaded bytes.
  Result<void> prepare(const std::string& package, const std::string& version = "0.27.0") {
    Updater updater(UpdaterConfig{}, "0.26.8");
    return prepare_update(updater, record_for(version), package,
                          Extracted{install_.string(), (install_ / "launcher").string()});
  }

  kestrun_test::TempDir dir_;
  kestrun_test::ScopedEnv env_;
  fs::path install_;
};

TEST_F(UpdateApplyTest, StagesTheNewVersionBesideTheRunningOne) {
  // An earlier, unfinished staging.
  write_file(install_ / "app.novo" / "resto-antigo", "x");
  const std::string package = fake_appimage(kGoodExtract);
  auto ok = prepare(package, "0.27.0-rc.1");
  ASSERT_TRUE(ok) << ok.error();

  const fs::path staged = install_ / "app.novo";
  EXPECT_TRUE(fs::is_regular_file(staged / "AppRun"));
  // The leftover must be gone: the new folder replaces the old one rather than merging into it.
  EXPECT_FALSE(fs::exists(staged / "resto-antigo"));
  EXPECT_EQ(read_file(staged / ".kestrun-versao"), "0.27.0-rc.1");
  EXPECT_EQ(read_file(install_ / "Kestrun.AppImage"), package);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0755.
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "Kestrun.AppImage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Comparing the exact set of names also shows that no extraction folder or other temporary file
  // was left behind.
  EXPECT_EQ(names_in(install_), (std::set<std::string>{"Kestrun.AppImage", "app.novo"}));

  // The extraction ran in its own working folder, without the variables
  // that would make the new AppImage take itself for the running one.
  EXPECT_EQ(read_file(staged / "extract-cwd"),
            (install_ / (".extraindo-" + std::to_string(::getpid()))).string() + "\n");
  std::istringstream env(read_file(staged / "extract-env"));
  std::string line;
  // An empty environment would satisfy the name checks in the loop too; seeing PATH shows that the
  // environment was passed on and not simply emptied.
  bool saw_path = false;
  while (std::getline(env, line)) {
    for (const char* name : {"APPIMAGE=", "APPDIR=", "LD_LIBRARY_PATH="}) {
      EXPECT_FALSE(line.starts_with(name)) << line;
    }
    saw_path = saw_path || line.starts_with("PATH=");
  }
  EXPECT_TRUE(saw_path);
}

TEST_F(UpdateApplyTest, APackageThatDoesNotExtractLeavesNothingBehind) {
  // A version staged earlier has to survive a failed attempt, so its AppRun is compared after
  // every case.
  write_file(install_ / "app.novo" / "AppRun", "a preparada antes");
  struct Case {
    const char* name;
    std::string package;
    std::string want;
  };
  // The first four packages start and then fall short, which gives one fixed message. The last
  // cannot be started at all, so the prefix is followed by the system's error 8.
  const Case cases[] = {
      {"the extraction fails",
       fake_appimage("mkdir squashfs-root; echo x > squashfs-root/AppRun; exit 1"), kNotExtracted},
      {"the extraction is killed", fake_appimage("mkdir squashfs-root; kill -9 $$"), kNotExtracted},
      {"no AppRun", fake_appimage("mkdir squashfs-root; exit 0"), kNotExtracted},
      {"AppRun is a folder", fake_appimage("mkdir -p squashfs-root/AppRun; exit 0"), kNotExtracted},
      {"not a program at all", std::string("\x01\x02 não é executável"),
       std::string(kPrepareFailed) + "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.package);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(names_in(install_), (std::set<std::string>{"Kestrun.AppImage", "app.novo"}))
        << c.name;
    EXPECT_EQ(read_file(install_ / "Kestrun.AppImage"), "a versão antiga") << c.name;
    EXPECT_EQ(read_file(install_ / "app.novo" / "AppRun"), "a preparada antes") << c.name;
  }
}

TEST_F(UpdateApplyTest, APlantedLinkIsNeverWrittenThrough) {
  const fs::path victim = dir_ / "alvo";
  write_file(victim, "não mexa");
  // The link sits on the name Kestrun.AppImage.novo; a plain open for writing there would follow
  // it and overwrite the victim.
  fs::create_symlink(victim, install_ / "Kestrun.AppImage.novo");
  auto ok = prepare(fake_appimage(kGoodExtract));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(victim), "não mexa");
  // symlink_status looks at the link itself, so this checks that the name is gone, not that its
  // target is.
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "Kestrun.AppImage.novo")));
}

TEST_F(UpdateApplyTest, AMissingInstallationFolderGivesTheSystemError) {
  install_ = dir_ / "sumiu";
  auto r = prepare(fake_appimage(kGoodExtract));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kPrepareFailed) + "No such file or directory (os error 2)");
}

// ---- update_restart ----------------------------------------------------------

class UpdateRestartTest : public ::testing::Test {
 protected:
  // `ready` is set by hand, which stands for a prepared package without staging one. The shared
  // `app_` records the calls, so the test can read them afterwards.
  std::unique_ptr<Updates> updates_for(InstallMode mode, bool ready) {
    UpdateServices services;
    services.app = app_;
    auto u = std::make_unique<Updates>(std::move(mode), "0.26.8", std::move(services));
    u->ready = ready;
    return u;
  }

  kestrun_test::TempDir dir_;
  std::shared_ptr<kestrun_test::FakeAppControl> app_ =
      std::make_shared<kestrun_test::FakeAppControl>();
};

constexpr const char* kNothingReady = "Nenhuma atualização pronta para aplicar.";

TEST_F(UpdateRestartTest, WithoutAPreparedPackageNothingHappens) {
  // The missing package is reported whatever the mode: even Unsupported gives this message and not
  // its own reason.
  for (InstallMode mode : {InstallMode(Bundle{}), InstallMode(Extracted{"/opt/k", "/opt/k/l"}),
                           InstallMode(Unsupported{"não"})}) {
    auto u = updates_for(mode, false);
    auto r = update_restart(*u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNothingReady);
  }
  EXPECT_TRUE(app_->calls().empty());
}

// The first call uses up `ready` even though the launch fails, hence the different second message.
// The application is not told to exit, as nothing would take over.
TEST_F(UpdateRestartTest, AMissingLauncherIsReportedOnceThenNothingIsReady) {
  auto u = updates_for(Extracted{dir_.path().string(), (dir_ / "sumiu").string()}, true);
  auto first = update_restart(*u);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "Não foi possível reabrir o app: No such file or directory (os error 2)");
  auto second = update_restart(*u);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kNothingReady);
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(UpdateRestartTest, TheLauncherStartsInItsOwnGroupToldWhomToWaitFor) {
  const fs::path launcher = dir_ / "launcher";
  // Field 5 of /proc/$$/stat is the process group. Descriptor 1 is read through $$ because inside
  // the substitution standard output is a pipe. The answer is written to a temporary name and then
  // moved, so `launched` appears with its full content.
  write_file(launcher,
             "#!/bin/sh\n"
             "out=\"$(dirname \"$0\")/launched\"\n"
             "group=$(cut -d' ' -f5 /proc/$$/stat)\n"
             "stdout=$(readlink /proc/$$/fd/1)\n"
             "printf '%s %s %s %s %s' \"$KESTRUN_UPDATE_WAIT_PID\" $$ \"$group\" $# "
             "\"$stdout\" > \"$out.tmp\"\n"
             "mv \"$out.tmp\" \"$out\"\n");
  fs::permissions(launcher, fs::perms(0755));
  auto u = updates_for(Extracted{dir_.path().string(), launcher.string()}, true);
  auto r = update_restart(*u);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"exit(0)"}));
  EXPECT_FALSE(u->ready);

  const fs::path out = dir_ / "launched";
  // The launcher runs on its own after update_restart returns, so its file is awaited for up to
  // ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(out));
  std::istringstream in(read_file(out));
  std::string wait_pid, pid, group, argc, stdout_target;
  in >> wait_pid >> pid >> group >> argc >> stdout_target;
  // The launcher is given the pid of this process, the one it has to wait for.
  EXPECT_EQ(wait_pid, std::to_string(::getpid()));
  EXPECT_EQ(group, pid);  // the leader of a group of its own
  EXPECT_EQ(argc, "0");
  EXPECT_EQ(stdout_target, "/dev/null");
}

TEST_F(UpdateRestartTest, ABundleRestartsTheApplication) {
  auto u = updates_for(Bundle{}, true);
  auto r = update_restart(*u);
  ASSERT_TRUE(r);
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"restart"}));
  // `ready` was used up by the first call, so a second one fails and leaves the number of recorded
  // calls at one.
  EXPECT_EQ(update_restart(*u).error().message, kNothingReady);
  EXPECT_EQ(app_->calls().size(), 1u);
}

}  // namespace
}  // namespace kestrun::setup
