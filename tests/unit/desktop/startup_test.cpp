// Start-up pieces that need no display: the navigation filter, the install
// mode, window.json, the terminal registry's exit handling.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "src/desktop/webview_native.hpp"
#include "src/desktop/window_mode.hpp"
#include "src/setup/update.hpp"
#include "src/terminal/registry.hpp"
#include "unit/core/log/log_test_util.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;
namespace fs = std::filesystem;

// The decision needs scheme and host together: "asset" is refused even for localhost, and
// "localhost.example.org" is refused because the host must match in full, not by its beginning. A
// port of -1 stands for an address that gives none.
TEST(WebviewNative, NavigationFilter) {
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    bool allowed;
  } cases[] = {
      {"kestrun", "localhost", -1, true},  // the embedded interface
      {"about", "", -1, true},             // about:blank
      {"https", "localhost", 8443, true},  // the interface's host, any port
      {"http", "localhost", -1, true},
      {"https", "example.org", -1, false},  // a remote address
      {"http", "", -1, false},              // no host
      {"https", "localhost.example.org", -1, false},
      {"file", "", -1, false},
      {"data", "", -1, false},
      {"blob", "", -1, false},
      {"javascript", "", -1, false},
      {"mailto", "", -1, false},
      {"asset", "localhost", -1, false},
  };
  for (const auto& c : cases) {
    // The parts are filled in directly, so the filter is tested apart from any URL parsing.
    kestrun::shell::Url url;
    url.scheme = c.scheme;
    url.host = c.host;
    url.port = c.port;
    EXPECT_EQ(desktop::webview_native::allow_navigation(url), c.allowed)
        << c.scheme << "://" << c.host;
  }
}

TEST(InstallMode, Decision) {
  using setup::PackageType;
  TempDir dir;
  const std::string elf = (dir / "Kestrun.AppImage").string();
  const std::string script = (dir / "script").string();
  // The explicit length keeps 8 of the 9 bytes, which is plenty for the four-byte magic. The
  // literal is split after \x7f because E is a hex digit and would be read as part of the escape.
  write_file(elf, std::string("\x7f"
                              "ELF rest",
                              8));
  write_file(script, "#!/bin/sh\n");
  // Just two bytes of the magic: a file shorter than four bytes must give false, like a missing
  // one.
  write_file((dir / "short").string(),
             "\x7f"
             "E");
  EXPECT_TRUE(setup::has_elf_magic(elf));
  EXPECT_FALSE(setup::has_elf_magic(script));
  EXPECT_FALSE(setup::has_elf_magic(dir / "short"));
  EXPECT_FALSE(setup::has_elf_magic(dir / "missing"));

  const std::string system(setup::kReasonSystemPackage), other(setup::kReasonNoSelfUpdate);
  // The package type is decisive first: Deb and Rpm give the system-package reason whatever the
  // paths say, None and Other the general one. For an AppImage, an install folder with a non-empty
  // launcher path means Extracted, even if that launcher no longer exists. Without an install
  // folder, the AppImage file must have the ELF magic to count as Bundle.
  struct Case {
    std::optional<std::string> install, appimage;
    PackageType package;
    setup::InstallMode mode;
  } cases[] = {
      {std::nullopt, elf, PackageType::AppImage, setup::Bundle{}},
      {std::nullopt, script, PackageType::AppImage, setup::Unsupported{other}},
      {"/opt/k", dir.path().string() + "/gone", PackageType::AppImage,
       setup::Extracted{"/opt/k", dir.path().string() + "/gone"}},
      {"/opt/k", "", PackageType::AppImage, setup::Unsupported{other}},
      {std::nullopt, std::nullopt, PackageType::AppImage, setup::Unsupported{other}},
      {std::nullopt, elf, PackageType::Deb, setup::Unsupported{system}},
      {"/opt/k", elf, PackageType::Rpm, setup::Unsupported{system}},
      {std::nullopt, elf, PackageType::None, setup::Unsupported{other}},
      {std::nullopt, elf, PackageType::Other, setup::Unsupported{other}},
  };
  for (const auto& c : cases) {
    // The file is examined here and handed over as a plain bool. The test for c.appimage comes
    // first, so an absent path is never dereferenced.
    setup::InstallInputs in{c.install, c.appimage, c.package,
                            c.appimage && setup::has_elf_magic(*c.appimage)};
    EXPECT_EQ(setup::decide_install_mode(in), c.mode) << setup::describe(c.mode);
  }
}

TEST(InstallMode, DescribedInDebuggingNotation) {
  EXPECT_EQ(setup::describe(setup::Bundle{}), "Bundle");
  // Quotes and backslashes inside a path are escaped: the launcher /a "b"\c is shown as "/a
  // \"b\"\\c".
  EXPECT_EQ(setup::describe(setup::Extracted{"/opt/k", "/a \"b\"\\c"}),
            R"(Extracted { dir: "/opt/k", launcher: "/a \"b\"\\c" })");
  EXPECT_EQ(setup::describe(setup::Unsupported{std::string(setup::kReasonNoSelfUpdate)}),
            "Unsupported(\"Esta cópia não tem como se atualizar sozinha: baixe a versão nova no "
            "site.\")");
  EXPECT_EQ(setup::debug_quoted("a\nb\x01"), R"("a\nb\u{1}")");
}

TEST(InstallMode, PackageTypeFromBuildSetting) {
  using setup::PackageType;
  // An empty setting and an unknown one stay distinct, None and Other, although both end in the
  // same Unsupported mode above.
  EXPECT_EQ(setup::package_type_from_text(""), PackageType::None);
  EXPECT_EQ(setup::package_type_from_text("appimage"), PackageType::AppImage);
  EXPECT_EQ(setup::package_type_from_text("deb"), PackageType::Deb);
  EXPECT_EQ(setup::package_type_from_text("rpm"), PackageType::Rpm);
  EXPECT_EQ(setup::package_type_from_text("msi"), PackageType::Other);
}

TEST(Updates, InitialState) {
  // Whether an update can be installed follows from the mode alone; for Unsupported, the mode's
  // text becomes the reason in the state.
  setup::Updates bundle(setup::Bundle{}, "0.26.8");
  EXPECT_EQ(bundle.state.current, "0.26.8");
  EXPECT_TRUE(bundle.state.installable);
  EXPECT_FALSE(bundle.state.reason);
  setup::Updates none(setup::Unsupported{"why"}, "0.26.8");
  EXPECT_FALSE(none.state.installable);
  EXPECT_EQ(none.state.reason, "why");
  EXPECT_FALSE(none.pending || none.ready || none.state.version || none.state.checked_at);
}

TEST(Updates, DownloadDirAndSettings) {
  TempDir dir;
  ScopedEnv env;
  // XDG_CACHE_HOME counts just when it is absolute. The relative value is ignored and the path
  // falls back to .cache under HOME.
  env.set("HOME", dir.path().string()).set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(*setup::update_download_dir(), dir / ".cache/dev.kestrun.desktop/atualizacao");
  env.set("XDG_CACHE_HOME", (dir / "c").string());
  EXPECT_EQ(*setup::update_download_dir(), dir / "c/dev.kestrun.desktop/atualizacao");

  auto s = setup::updater_settings();
  ASSERT_EQ(s["endpoints"].size(), 1u);
  EXPECT_TRUE(s["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_EQ(s["requireSignedVersion"], true);
  // Compares the whole object, so an additional key under "windows" would fail the test as well.
  EXPECT_EQ(s["windows"], nlohmann::json({{"installMode", "passive"}}));
  EXPECT_FALSE(s["pubkey"].get<std::string>().empty());
}

TEST(WindowMode, ReadsMaximizedAndPreference) {
  TempDir dir;
  ScopedEnv env;
  // Points both window.json and the state.json written further down at the temporary folder, away
  // from the user's real files.
  env.set("KESTRUN_STATE_DIR", dir.path().string());
  auto file = documents::window_mode::window_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir / "window.json");
  // Nothing but a JSON true at the top level counts. A string, an array or broken JSON reads as
  // false and is not an error.
  struct Case {
    const char* text;
    bool maximized;
  } cases[] = {
      {R"({"maximized":true})", true},
      {R"({"maximized":false})", false},
      {R"({"maximized":"yes"})", false},
      {"[true]", false},
      {"{", false},
      {R"({"other":1,"maximized":true})", true},
  };
  // Has to run before the loop, which creates the file.
  EXPECT_FALSE(documents::window_mode::read_maximized(file));  // missing
  EXPECT_FALSE(documents::window_mode::read_maximized(std::nullopt));
  for (const auto& c : cases) {
    write_file(*file, c.text);
    EXPECT_EQ(documents::window_mode::read_maximized(file), c.maximized) << c.text;
  }

  // The preference must be a JSON true inside the "prefs" object; the same key at the top level is
  // not looked at.
  struct Pref {
    const char* text;
    bool wanted;
  } prefs[] = {
      {R"({"prefs":{"windowTransparent":true}})", true},
      {R"({"prefs":{"windowTransparent":"true"}})", false},
      {R"({"prefs":[true]})", false},
      {R"({"windowTransparent":true})", false},
      {"not json", false},
  };
  EXPECT_FALSE(documents::window_mode::read_wanted());  // no state.json
  for (const auto& p : prefs) {
    write_file(dir / "state.json", p.text);
    EXPECT_EQ(documents::window_mode::read_wanted(), p.wanted) << p.text;
  }
}

TEST(WindowMode, TrackerSavesChangesAndEveryClose) {
  TempDir dir;
  const auto path = dir / "window.json";
  // The second argument is the state the tracker takes as already known, so a first resized(false)
  // is no change.
  documents::window_mode::MaximizedTracker t(path, false);
  t.resized(false);
  EXPECT_FALSE(fs::exists(path));  // no change, nothing written
  t.resized(true);
  EXPECT_EQ(read_file(path), R"({"maximized":true})");
  // Removing the file after each save makes a further write visible by its mere existence.
  fs::remove(path);
  t.resized(true);  // still maximized
  EXPECT_FALSE(fs::exists(path));
  t.resized(false);
  EXPECT_EQ(read_file(path), R"({"maximized":false})");
  fs::remove(path);
  t.close_requested(false);  // written even without a change
  EXPECT_EQ(read_file(path), R"({"maximized":false})");
}

TEST(WindowMode, FailedSaveIsLoggedAndKeepsTheState) {
  // Stands before the tracker is used, so that the failed saves end up in the log read below.
  logx_test::GlobalSink g;
  TempDir dir;
  // A folder where the file should be: the rename fails, even for root.
  const auto path = dir / "window.json";
  // The folder has an entry in it because a rename can replace an empty folder in some cases, but
  // not a filled one.
  fs::create_directories(path / "inside");
  documents::window_mode::MaximizedTracker t(path, false);
  t.resized(true);
  // The second save attempt: resized(true) tried one for the change, and closing tries again
  // regardless.
  t.close_requested(true);
  // The new state is kept although neither save reached the disk.
  EXPECT_TRUE(t.last());
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  std::string log = g.flushed_log();
  // The second search starts one character past the first hit, so it has to find a separate entry.
  size_t first = log.find("window.mode.save.failed path=" + path.string() + " error=");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("window.mode.save.failed", first + 1), std::string::npos);  // one per save
  // Counts the entries of the temporary folder; the one expected is the window.json folder itself.
  EXPECT_EQ(std::count_if(fs::directory_iterator(dir.path()), fs::directory_iterator(),
                          [](auto&) { return true; }),
            1);  // no temporary file left behind
}
