/*
 * Adjusts the process's own environment at start-up. apply_process_env_fixes first sets variables
 * that its returned line leaves out, then takes a list of changes from plan_launcher_cleanup,
 * applies them in order and describes them in that line for fix_process_env to print. The plan
 * only reads the environment, so each decision in it is made before any of its changes lands. A
 * failed change ends the program through fatal.
 */
#include "core/process/envfix.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files/dirs.hpp"
#include "core/files/paths.hpp"
#include "core/process/child_env.hpp"
#include "core/text/utf8.hpp"

namespace kestrun {

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

// One pending edit: a value sets the variable, none removes it.
struct Change {
  std::string name;
  std::optional<std::string> value;
};

std::optional<std::string> raw_env(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Present and valid UTF-8, else none.
std::optional<std::string> text_env(const char* name) {
  auto v = raw_env(name);
  if (v && !utf8_valid(*v)) return std::nullopt;
  return v;
}

[[noreturn]] void fatal(const std::string& what, int err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

void apply(const Change& c) {
  if (c.value) {
    if (::setenv(c.name.c_str(), c.value->c_str(), 1) != 0) {
      fatal("failed to set environment variable " + c.name + "=" + *c.value, errno);
    }
  } else if (::unsetenv(c.name.c_str()) != 0) {
    fatal("failed to remove environment variable " + c.name, errno);
  }
}

void fix_gst_registry() {
  if (!::getenv("APPDIR")) return;
  // Either name already set, even to nothing, leaves both alone.
  if (::getenv("GST_REGISTRY_1_0") || ::getenv("GST_REGISTRY")) return;
  fs::path cache;
  auto xdg = raw_env("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored like a missing one, so the registry's place cannot depend
  // on the working directory.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    cache = *xdg;
  } else {
    fs::path home = home_dir();
    if (home.empty()) return;
    cache = home / ".cache";
  }
  fs::path folder = cache / "kestrun";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  // With XDG_CACHE_HOME=/tmp/c on x86_64 this is /tmp/c/kestrun/gstreamer-registry.x86_64.bin;
  // builds for different architectures get separate registries.
  std::string file = (folder / ("gstreamer-registry." + std::string(kArch) + ".bin")).string();
  apply({"GST_REGISTRY_1_0", file});
  apply({"GST_REGISTRY", file});
}

std::vector<Change> plan_launcher_cleanup() {
  std::vector<Change> plan;
  auto appdir = text_env("APPDIR");
  if (!appdir) return plan;
  std::string mount(trim_trailing_slashes(*appdir));
  // An APPDIR of only slashes trims to nothing; that, or a directory without AppRun, is not taken
  // for a mount and nothing is planned.
  if (mount.empty() || !exists_following(mount + "/AppRun")) return plan;

  if (auto home = text_env("PYTHONHOME"); home && path_under_mount(*home, mount)) {
    plan.push_back({"PYTHONHOME", std::nullopt});
    // Removed only together with PYTHONHOME and only when exactly 1; otherwise it stays.
    if (text_env("PYTHONDONTWRITEBYTECODE") == std::optional<std::string>("1")) {
      plan.push_back({"PYTHONDONTWRITEBYTECODE", std::nullopt});
    }
  }

  if (auto pp = text_env("PYTHONPATH")) {
    std::vector<std::string> kept;
    // With mount /tmp/m, "/tmp/m/lib:/opt/py" keeps "/opt/py". An empty entry is never under the
    // mount, so "/tmp/m/lib:" keeps one empty entry and the variable is set to an empty text, not
    // removed.
    for (std::string_view entry : split_path_list(*pp)) {
      if (!path_under_mount(entry, mount)) kept.emplace_back(entry);
    }
    if (kept.empty()) {
      plan.push_back({"PYTHONPATH", std::nullopt});
    } else {
      std::string joined;
      for (size_t i = 0; i < kept.size(); ++i) joined += (i ? ":" : "") + kept[i];
      if (joined != *pp) plan.push_back({"PYTHONPATH", joined});
    }
  }

  struct Helper {
    const char* file;
    const char* preferred;
    const char* fallback;
  };
  for (const Helper& h :
       {Helper{"gst-plugin-scanner", "GST_PLUGIN_SCANNER_1_0", "GST_PLUGIN_SCANNER"},
        Helper{"gst-ptp-helper", "GST_PTP_HELPER_1_0", "GST_PTP_HELPER"}}) {
    std::string inside = mount + "/usr/lib/gstreamer-1.0/" + h.file;
    auto current = text_env(h.preferred);
    if (!current) current = text_env(h.fallback);
    // Replaced only when the set path leads nowhere and the mount has the helper; an unset pair
    // stays unset.
    if (exists_following(inside) && current && !exists_following(*current)) {
      plan.push_back({h.preferred, inside});
      plan.push_back({h.fallback, inside});
    }
  }
  return plan;
}

}  // namespace

// An ignored signal stays ignored across exec, so a child inherits this unless its spawner resets
// it.
void ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

std::string apply_process_env_fixes() {
  if (!::getenv("__NV_DISABLE_EXPLICIT_SYNC")) apply({"__NV_DISABLE_EXPLICIT_SYNC", "1"});
  fix_gst_registry();
  std::vector<Change> plan = plan_launcher_cleanup();
  if (plan.empty()) return {};
  std::string line = "appimage env fixed:";
  for (const Change& c : plan) {
    apply(c);
    line += ' ';
    // Gives, for example, "appimage env fixed: -PYTHONHOME PYTHONPATH=/opt/py".
    line += c.value ? c.name + "=" + *c.value : "-" + c.name;
  }
  return line;
}

void fix_process_env() {
  std::string line = apply_process_env_fixes();
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace kestrun
