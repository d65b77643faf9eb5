/*
 * Works out which environment changes a child process needs so that it sees neither paths under
 * the mount named by APPDIR nor variables this process set for itself. The environment is split
 * into pairs, filtered by clean_child_env_from, then extended with the names set_own_variable
 * recorded. The result is built on first use and shared from then on, so set_own_variable has to
 * run before that. apply_child_env adds it to a command.
 */
#include "core/process/child_env.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/text/utf8.hpp"

extern char** environ;

namespace kestrun {

namespace {

constexpr std::array<std::string_view, 10> kRemoved = {
    "APPIMAGE",
    "ARGV0",
    "OWD",
    "GTK_THEME",
    "GST_REGISTRY",
    "GST_REGISTRY_1_0",
    "GST_REGISTRY_REUSE_PLUGIN_SCANNER",
    "KESTRUN_INSTALL_DIR",
    "GIO_LAUNCHED_DESKTOP_FILE",
    "GIO_LAUNCHED_DESKTOP_FILE_PID",
};

}  // namespace

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Matches whole path components: under "/tmp/app", "/tmp/app/lib" counts but "/tmp/application"
// does not. `mount` must come without trailing slashes, since only `path` is trimmed here.
bool path_under_mount(std::string_view path, std::string_view mount) {
  if (path.empty()) return false;
  path = trim_trailing_slashes(path);
  return path == mount || (path.size() > mount.size() && path.substr(0, mount.size()) == mount &&
                           path[mount.size()] == '/');
}

// Keeps empty entries, so "a::b" gives three and "" gives one. The views point into `list`, which
// must outlive them.
std::vector<std::string_view> split_path_list(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  while (true) {
    size_t end = list.find(':', start);
    entries.push_back(list.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

ChildEnv clean_child_env_from(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::pair<std::string_view, std::string_view>> valid;
  for (const auto& [name, value] : vars) {
    if (utf8_valid(name) && utf8_valid(value)) valid.emplace_back(name, value);
  }
  std::string_view mount;
  bool found = false;
  for (const auto& [name, value] : valid) {
    if (name == "APPDIR") {
      mount = trim_trailing_slashes(value);
      found = true;
      break;
    }
  }
  ChildEnv changes;
  // An empty mount would match every absolute path, so APPDIR set to "" or "/" changes nothing,
  // just as when it is absent.
  if (!found || mount.empty()) return changes;

  for (const auto& [name, value] : valid) {
    if (std::find(kRemoved.begin(), kRemoved.end(), name) != kRemoved.end()) {
      changes.push_back({std::string(name), std::nullopt});
      continue;
    }
    const std::vector<std::string_view> parts = split_path_list(value);
    // A list with no entry under the mount is left exactly as inherited, empty entries included.
    if (std::none_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return path_under_mount(p, mount); })) {
      continue;
    }
    // With mount "/tmp/app", "/tmp/app/bin::/usr/bin" becomes "/usr/bin". When nothing is left the
    // variable is removed, not set to an empty string.
    std::string kept;
    bool any = false;
    for (auto p : parts) {
      if (p.empty() || path_under_mount(p, mount)) continue;
      if (any) kept += ':';
      kept += p;
      any = true;
    }
    changes.push_back({std::string(name), any ? std::optional<std::string>(kept) : std::nullopt});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const EnvChange& a, const EnvChange& b) { return a.name < b.name; });
  return changes;
}

namespace {

// Names set by set_own_variable; written only while the program has one thread.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
  // An inherited value wins and is not recorded, so children still receive it.
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value, 1) != 0) return;
  own_variables().emplace_back(name);
}

ChildEnv clean_child_env() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  ChildEnv changes = clean_child_env_from(vars);
  // These go even when there is no mount. A name already listed keeps its change, which may be a
  // shortened value.
  for (const std::string& name : own_variables()) {
    const bool listed = std::any_of(changes.begin(), changes.end(),
                                    [&](const EnvChange& c) { return c.name == name; });
    if (!listed) changes.push_back({name, std::nullopt});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const EnvChange& a, const EnvChange& b) { return a.name < b.name; });
  return changes;
}

namespace {
std::once_flag g_once;
const ChildEnv* g_env = nullptr;
}  // namespace

void clean_child_env_init() {
  // Built once and never freed: readers hold references for the whole run.
  std::call_once(g_once, [] { g_env = new ChildEnv(clean_child_env()); });
}

const ChildEnv& child_env() {
  clean_child_env_init();
  return *g_env;
}

void apply_child_env(ChildCommand& cmd) {
  const ChildEnv& env = child_env();
  // Changes apply in order, so these override earlier ones of the same name, while one added after
  // this call wins.
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
}

}  // namespace kestrun
