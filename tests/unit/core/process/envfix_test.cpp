/*
 * Checks the clean-up of environment variables for a program running from a mounted AppImage, and
 * the ignoring of SIGPIPE. Each environment test builds a fake mount on disk, clears the variables
 * concerned, sets its own and runs the fix on the real process environment. It then compares both
 * the variables and the one-line report. fix_process_env is checked through what it prints to
 * stderr, apply_process_env_fixes through the line it returns.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "core/process/envfix.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;

namespace {

// Cleared before each run, so that values from the shell or desktop that started the tests cannot
// change the outcome. A variable newly read by the fixes belongs in this list too.
const char* const kNames[] = {
    "APPDIR",
    "__NV_DISABLE_EXPLICIT_SYNC",
    "GST_REGISTRY",
    "GST_REGISTRY_1_0",
    "PYTHONHOME",
    "PYTHONDONTWRITEBYTECODE",
    "PYTHONPATH",
    "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_PTP_HELPER",
    "GST_PTP_HELPER_1_0",
    "XDG_CACHE_HOME",
};

std::optional<std::string> env(const char* name) {
  // Keeps an unset variable (nullopt) apart from one set to the empty string, a difference several
  // of the rules depend on.
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A fake AppImage mount: AppRun and the two GStreamer helpers.
struct Mount {
  // Must stay the first member: the paths below are initialized from it in declaration order.
  TempDir dir;
  std::string d = dir.path().string() + "/.mount_k1";
  std::string scanner = d + "/usr/lib/gstreamer-1.0/gst-plugin-scanner";
  std::string ptp = d + "/usr/lib/gstreamer-1.0/gst-ptp-helper";
  std::string cache = dir.path().string() + "/cache";
  std::string existing = dir.path().string() + "/existing-helper";
  Mount() {
    // The fixes look at the disk: without AppRun the folder does not count as a mount, and a
    // helper setting is judged by whether its file exists.
    kestrun_test::write_file(d + "/AppRun", "#!/bin/sh\n");
    kestrun_test::write_file(scanner, "");
    kestrun_test::write_file(ptp, "");
    kestrun_test::write_file(existing, "");
  }
  std::string fill(std::string s) const {
    // "$D2" turns into the mount path followed by 2, a sibling folder that shares the mount's
    // prefix. Each search restarts at the beginning, so a value containing its own key would loop
    // forever.
    for (auto [key, value] : {std::pair<std::string, std::string>{"$D", d},
                              {"$SCANNER", scanner},
                              {"$EXISTING", existing}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }
};

}  // namespace

TEST(FixProcessEnv, TheLauncherLine) {
  Mount m;
  ScopedEnv scoped;
  for (const char* n : kNames) scoped.unset(n);
  scoped.set("APPDIR", m.d)
      .set("XDG_CACHE_HOME", m.cache)
      .set("PYTHONHOME", m.d + "/usr")
      .set("PYTHONDONTWRITEBYTECODE", "1")
      .set("PYTHONPATH", m.d + "/usr/lib/python3:/home/ana/py")
      .set("GST_PLUGIN_SCANNER", m.dir.path().string() + "/missing");

  testing::internal::CaptureStderr();
  fix_process_env();
  std::string printed = testing::internal::GetCapturedStderr();

  // The order of the entries is part of the check. No ptp helper appears, because both of its
  // variables are unset, and the new value of __NV_DISABLE_EXPLICIT_SYNC goes unreported.
  EXPECT_EQ(printed,
            "appimage env fixed: -PYTHONHOME -PYTHONDONTWRITEBYTECODE "
            "PYTHONPATH=/home/ana/py GST_PLUGIN_SCANNER_1_0=" +
                m.scanner + " GST_PLUGIN_SCANNER=" + m.scanner + "\n");
  EXPECT_EQ(env("PYTHONHOME"), std::nullopt);
  EXPECT_EQ(env("PYTHONPATH"), "/home/ana/py");
  EXPECT_EQ(env("GST_PLUGIN_SCANNER_1_0"), m.scanner);
  EXPECT_EQ(env("__NV_DISABLE_EXPLICIT_SYNC"), "1");
  // The registry moves to the user's cache, silently.
  std::string registry = m.cache + "/kestrun/gstreamer-registry.x86_64.bin";
  EXPECT_EQ(env("GST_REGISTRY_1_0"), registry);
  EXPECT_EQ(env("GST_REGISTRY"), registry);
  // The folder did not exist before the call, so the fix has to create it as well as name it.
  EXPECT_TRUE(std::filesystem::is_directory(m.cache + "/kestrun"));
}

TEST(FixProcessEnv, Rules) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> set;  // "$D" is the mount
    // nullopt means the variable must be unset afterwards. Names left out of the map are not
    // checked, apart from GST_REGISTRY_1_0 below.
    std::map<std::string, std::optional<std::string>> after;
    // The returned line has no final newline, and is empty when there is nothing to report.
    std::string line;
  };
  const std::optional<std::string> none;
  // PYTHONPATH is filtered entry by entry. "$D/lib::/home/ana/py" has three entries: one in the
  // mount, an empty one and one outside. Dropping the first leaves ":/home/ana/py", whose leading
  // colon is the kept empty entry. PYTHONDONTWRITEBYTECODE goes just when its value is "1" and
  // PYTHONHOME is removed with it, so "true" stays, and so does "1" beside a PYTHONHOME in a
  // sibling folder.
  const Case cases[] = {
      {"unset NV sync becomes 1", {}, {{"__NV_DISABLE_EXPLICIT_SYNC", "1"}}, ""},
      {"empty NV sync stays empty",
       {{"__NV_DISABLE_EXPLICIT_SYNC", ""}},
       {{"__NV_DISABLE_EXPLICIT_SYNC", ""}},
       ""},
      {"no APPDIR: no registry, no clean-up",
       {{"PYTHONHOME", "$D"}},
       {{"GST_REGISTRY_1_0", none}, {"PYTHONHOME", "$D"}},
       ""},
      {"empty APPDIR: registry only",
       {{"APPDIR", ""}, {"PYTHONHOME", "$D"}},
       {{"PYTHONHOME", "$D"}},
       ""},
      {"APPDIR without AppRun: registry only",
       {{"APPDIR", "$D/usr"}, {"PYTHONHOME", "$D/usr/x"}},
       {{"PYTHONHOME", "$D/usr/x"}},
       ""},
      {"an empty GST_REGISTRY stops the registry step",
       {{"APPDIR", "$D"}, {"GST_REGISTRY", ""}},
       {{"GST_REGISTRY", ""}, {"GST_REGISTRY_1_0", none}},
       ""},
      {"trailing slashes on both sides",
       {{"APPDIR", "$D/"}, {"PYTHONHOME", "$D//"}, {"PYTHONDONTWRITEBYTECODE", "true"}},
       {{"PYTHONHOME", none}, {"PYTHONDONTWRITEBYTECODE", "true"}},
       "appimage env fixed: -PYTHONHOME"},
      {"a sibling of the mount stays, and so does the bytecode flag",
       {{"APPDIR", "$D"}, {"PYTHONHOME", "$D2"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       {{"PYTHONHOME", "$D2"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
       ""},
      {"an empty PYTHONPATH entry stays",
       {{"APPDIR", "$D"}, {"PYTHONPATH", "$D/lib::/home/ana/py"}},
       {{"PYTHONPATH", ":/home/ana/py"}},
       "appimage env fixed: PYTHONPATH=:/home/ana/py"},
      {"a PYTHONPATH only inside the mount is removed",
       {{"APPDIR", "$D"}, {"PYTHONPATH", "$D/lib"}},
       {{"PYTHONPATH", none}},
       "appimage env fixed: -PYTHONPATH"},
      {"a PYTHONPATH outside is neither changed nor reported",
       {{"APPDIR", "$D"}, {"PYTHONPATH", "/home/ana/py"}},
       {{"PYTHONPATH", "/home/ana/py"}},
       ""},
      {"the preferred helper variable decides",
       {{"APPDIR", "$D"}, {"GST_PLUGIN_SCANNER_1_0", "/nope"}, {"GST_PLUGIN_SCANNER", "$EXISTING"}},
       {{"GST_PLUGIN_SCANNER_1_0", "$SCANNER"}, {"GST_PLUGIN_SCANNER", "$SCANNER"}},
       "appimage env fixed: GST_PLUGIN_SCANNER_1_0=$SCANNER GST_PLUGIN_SCANNER=$SCANNER"},
      {"an existing helper setting is kept",
       {{"APPDIR", "$D"}, {"GST_PLUGIN_SCANNER", "$EXISTING"}},
       {{"GST_PLUGIN_SCANNER", "$EXISTING"}, {"GST_PLUGIN_SCANNER_1_0", none}},
       ""},
      {"helpers with both variables absent are left alone",
       {{"APPDIR", "$D"}},
       {{"GST_PLUGIN_SCANNER", none}, {"GST_PTP_HELPER_1_0", none}},
       ""},
  };
  for (const auto& c : cases) {
    // A new mount and a new environment for each case, since the fixes change the process
    // environment and one case would otherwise feed the next.
    Mount m;
    ScopedEnv scoped;
    for (const char* n : kNames) scoped.unset(n);
    scoped.set("XDG_CACHE_HOME", m.cache);
    for (const auto& [name, value] : c.set) scoped.set(name, m.fill(value));
    std::string line = apply_process_env_fixes();
    EXPECT_EQ(line, m.fill(c.line)) << c.what;
    for (const auto& [name, value] : c.after) {
      EXPECT_EQ(env(name.c_str()), value ? std::optional(m.fill(*value)) : none)
          << c.what << ": " << name;
    }
    // The registry step depends on APPDIR being set, even to an empty string, and on GST_REGISTRY
    // being absent, even when an empty value is all it has.
    bool registry = c.set.count("APPDIR") && !c.set.count("GST_REGISTRY");
    EXPECT_EQ(env("GST_REGISTRY_1_0").has_value(), registry) << c.what;
  }
}

TEST(IgnoreSigpipe, WritesToAClosedPipeFailWithEpipe) {
  // Saved so that the disposition can be put back at the end. With the default one, the write
  // below would end the whole test program instead of returning -1.
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}
