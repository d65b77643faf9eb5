/*
 * Works out what to show for each offered tool by combining the tracked entries of tools.json, the
 * agent's own plugin record and the graft binaries on disk. tools_status reads the registry once
 * through all_tool_status; tool_status then settles, per manifest, whether the tool is installed,
 * which detail text fits and, if it is not installed, what missing_pins says is lacking. The kept
 * graft version, the ids already logged and the ids waiting for a restart are process-wide state,
 * each with its own mutex, and no function holds two of them at once. A plugin record that cannot
 * be read counts as absent, not as an error.
 */
#include "src/tools/status.hpp"

#include <algorithm>
#include <mutex>

#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/text/unicode_text.hpp"
#include "src/agent/processes.hpp"
#include "src/tools/registry.hpp"

namespace kestrun::tools {

namespace {

constexpr auto kGraftProbeLimit = std::chrono::seconds(3);
// Compared in whole seconds: an answer 29.9 s old is still used, one 30 s old is probed again.
constexpr auto kGraftCacheSeconds = 30;

// Texts shown to the user. tool_status puts at most one of them in detail; kUnavailable goes in
// its own field.
constexpr const char* kIncomplete = "instalação incompleta: Instalar repara";
constexpr const char* kThirdParty = "código de terceiros: veja o conteúdo antes de ligar";
constexpr const char* kGraftByApp =
    "instalado pelo app em ~/.kestrun/graft; ao remover, a memória (profiles) fica";
constexpr const char* kGraftOnMachine = "instalado nesta máquina, ainda não ligado ao app";
constexpr const char* kGraftDownloads = "o app baixa o graft e o modelo (cerca de 640 MB)";
constexpr const char* kGraftMissing = "não encontrado em ~/.graft/bin";
constexpr const char* kGraftLinked = "ligado: as sessões recebem o contexto do grafo";
constexpr const char* kUnavailable =
    "Esta versão do app ainda não instala esta ferramenta: faltam nela os dados para conferir o "
    "download, e o app não instala nada sem conferir.";

// One slot, so asking about another program replaces the answer. An empty version is an answer
// too: a failed probe is not repeated until the slot ages out.
struct GraftVersionSlot {
  fs::path program;
  std::optional<std::string> version;
  std::chrono::steady_clock::time_point probed_at;
};

std::mutex g_graft_mutex;
std::optional<GraftVersionSlot> g_graft_slot;

std::mutex g_unpinned_mutex;
std::vector<std::string> g_unpinned_logged;

// Ids are added and never taken out, so a tool stays pending until the process ends.
std::mutex g_restart_mutex;
std::vector<std::string> g_restart_pending;

std::optional<std::string> probe_graft_version(const fs::path& program) {
  clean_child_env_init();
  ChildCommand cmd;
  cmd.program = program.string();
  apply_child_env(cmd);
  cmd.arg("--version");
  auto ran = run_with_timeout(cmd, kGraftProbeLimit);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  // "graft 1.4.2" gives "1.4.2". A word such as "v1.4.2" does not count, since its first character
  // is not a digit.
  for (std::string_view word : split_unicode_space(ran->out))
    if (word.front() >= '0' && word.front() <= '9') return std::string(word);
  return std::nullopt;
}

bool asset_pinned(std::uint64_t size, const std::string& sha256) {
  return size > 0 && !sha256.empty();
}

// Once per tool and run: the log says what the install lacks.
void log_unpinned(const std::string& id, const std::string& missing) {
  {
    // The search and the push share one lock, so two threads cannot both log the same id. It is
    // released before the log call.
    std::lock_guard lock(g_unpinned_mutex);
    if (std::find(g_unpinned_logged.begin(), g_unpinned_logged.end(), id) !=
        g_unpinned_logged.end())
      return;
    g_unpinned_logged.push_back(id);
  }
  KLOG_AT(log::Level::info, kLogTarget, "tools.unpinned id=" + id + " missing=" + missing);
}

// The path check comes before the join because an absolute right-hand side would replace
// config_dir, and ".." would lead out of it. An entry that tracks no files passes.
bool tracked_files_present(const fs::path& config_dir, const Entry& entry) {
  return std::all_of(entry.files.begin(), entry.files.end(), [&](const TrackedFile& f) {
    return is_plain_relative(f.path) && is_plain_file(config_dir / f.path);
  });
}

}  // namespace

// Checks the path part by part: "bin/graft" passes, "a/../b" stops at "..". Empty parts are
// accepted, so "a//b" and "a/" pass. The loop condition includes path.size() so that the part
// after a trailing slash is looked at as well.
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

PluginState plugin_state(const fs::path& config_dir, std::string_view spec) {
  auto bytes = read_whole_file(config_dir / "plugins" / "installed_plugins.json");
  if (!bytes) return PluginState::Absent;
  auto doc = strict_json::parse(*bytes, strict_json::Options{});
  if (!doc) return PluginState::Absent;
  const auto& top = doc->value;
  if (!top.is_object()) return PluginState::Absent;
  auto plugins = top.find("plugins");
  if (plugins == top.end() || !plugins->is_object() || plugins->empty()) return PluginState::Absent;
  auto records = plugins->find(spec);
  if (records == plugins->end() || !records->is_array() || records->empty())
    return PluginState::Absent;
  const auto& first = records->front();
  if (!first.is_object() || first.empty()) return PluginState::Absent;
  auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) return PluginState::Absent;
  const auto& text = install_path->get_ref<const std::string&>();
  // A relative path, an empty one or a folder that is gone ends as Incomplete, which tool_status
  // shows as not installed with the repair hint.
  if (!text.empty() && text.front() == '/' && is_folder(fs::path(text)))
    return PluginState::Installed;
  return PluginState::Incomplete;
}

std::optional<fs::path> user_graft_binary(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  fs::path p = *home / ".graft" / "bin" / "graft";
  if (is_plain_file(p)) return p;
  return std::nullopt;
}

// The lock is dropped while the child runs, so a slow probe does not block other callers. Two
// threads may therefore probe at the same time, and the later one to finish fills the slot.
std::optional<std::string> graft_version_at(const fs::path& program,
                                            std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(g_graft_mutex);
    // A `now` earlier than probed_at would give a negative age, which would pass the limit test;
    // the comparison forces a new probe instead.
    if (g_graft_slot && g_graft_slot->program == program && now >= g_graft_slot->probed_at &&
        std::chrono::duration_cast<std::chrono::seconds>(now - g_graft_slot->probed_at).count() <
            kGraftCacheSeconds)
      return g_graft_slot->version;
  }
  auto version = probe_graft_version(program);
  std::lock_guard lock(g_graft_mutex);
  g_graft_slot = GraftVersionSlot{program, version, now};
  return version;
}

std::optional<std::string> graft_version(const fs::path& program) {
  return graft_version_at(program, std::chrono::steady_clock::now());
}

void forget_graft_version() {
  std::lock_guard lock(g_graft_mutex);
  g_graft_slot.reset();
}

void add_restart_pending(std::string_view id) {
  std::lock_guard lock(g_restart_mutex);
  if (std::find(g_restart_pending.begin(), g_restart_pending.end(), id) == g_restart_pending.end())
    g_restart_pending.emplace_back(id);
}

bool restart_pending(std::string_view id) {
  std::lock_guard lock(g_restart_mutex);
  return std::find(g_restart_pending.begin(), g_restart_pending.end(), id) !=
         g_restart_pending.end();
}

// ordered_json keeps insertion order, so the keys come out as listed here. The two optional keys
// are left out when unset, not written as null.
nlohmann::ordered_json ToolStatus::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["purpose"] = purpose;
  j["license"] = license;
  j["source"] = source;
  j["version"] = version;
  j["installed"] = installed;
  j["needsRestart"] = needs_restart;
  j["thirdParty"] = third_party;
  if (detail) j["detail"] = *detail;
  if (unavailable) j["unavailable"] = *unavailable;
  return j;
}

ToolStatus tool_status(const fs::path& config_dir, const std::optional<fs::path>& home,
                       const ToolManifest& manifest, const std::vector<Entry>& entries) {
  // Values are matched to ToolStatus's fields by position. Swapping two of the strings would still
  // compile, so keep this list and the struct in the same order.
  ToolStatus s{manifest.id,
               manifest.name,
               manifest.purpose,
               manifest.license,
               manifest.source,
               manifest.version,
               false,
               false,
               false,
               std::nullopt,
               std::nullopt};
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const Entry& e) { return e.id == manifest.id; });
  bool incomplete = false;
  // Plugins are judged by the agent's record alone, whatever tools.json says. Other kinds need a
  // registry entry whose tracked files are all present.
  if (const PluginKind* plugin = manifest.plugin()) {
    const PluginState state = plugin_state(config_dir, plugin->spec);
    s.installed = state == PluginState::Installed;
    incomplete = state == PluginState::Incomplete;
  } else {
    s.installed = entry != entries.end() && tracked_files_present(config_dir, *entry);
  }
  // The pending list keeps ids of tools removed since, so the flag also depends on the tool being
  // installed now.
  s.needs_restart = s.installed && restart_pending(manifest.id);

  if (const PluginKind* plugin = manifest.plugin()) {
    s.third_party = plugin->third_party;
    if (incomplete) {
      s.detail = kIncomplete;
    } else if (plugin->third_party) {
      s.detail = kThirdParty;
    }
  } else if (manifest.is_graft()) {
    // The app's copy takes precedence over the one in the home folder. With both present and the
    // tool not installed, the detail is still kGraftOnMachine.
    const bool app_copy = agent::graft_binary(config_dir).has_value();
    const auto user_copy = user_graft_binary(home);
    if (app_copy) {
      s.detail = s.installed ? kGraftByApp : user_copy ? kGraftOnMachine : kGraftDownloads;
    } else if (user_copy) {
      s.detail = s.installed ? kGraftLinked : kGraftOnMachine;
      // Only here does the version come from the program instead of the manifest, which may start
      // a child process. A failed probe leaves it empty.
      s.version = graft_version(*user_copy).value_or("");
    } else {
      s.detail = s.installed ? kGraftMissing : kGraftDownloads;
    }
  }
  if (!s.installed) {
    if (auto missing = missing_pins(manifest, home)) {
      s.unavailable = kUnavailable;
      log_unpinned(manifest.id, *missing);
    }
  }
  return s;
}

void forget_unpinned_logged() {
  std::lock_guard lock(g_unpinned_mutex);
  g_unpinned_logged.clear();
}

// Handles exactly three kinds: std::get at the end throws for any other, so a new kind needs its
// own branch before it.
std::optional<std::string> missing_pins(const ToolManifest& manifest,
                                        const std::optional<fs::path>& home) {
  if (const auto* binary = std::get_if<BinaryKind>(&manifest.kind)) {
    if (asset_pinned(binary->linux.size, binary->linux.sha256)) return std::nullopt;
    return "size and sha256 of " + binary->linux.url;
  }
  if (const auto* graft = std::get_if<BinaryWithModelKind>(&manifest.kind)) {
    if (user_graft_binary(home)) return std::nullopt;
    std::string missing;
    if (!asset_pinned(graft->linux.size, graft->linux.sha256))
      missing = "size and sha256 of " + graft->linux.url;
    // When both downloads lack their pins, the two texts are joined with ", ".
    if (!asset_pinned(graft->model.size, graft->model.sha256))
      missing += (missing.empty() ? "" : ", ") + ("size and sha256 of " + graft->model.url);
    if (missing.empty()) return std::nullopt;
    return missing;
  }
  const auto& plugin = std::get<PluginKind>(manifest.kind);
  // A commit of nothing but spaces counts as missing.
  if (!trim_unicode_space(plugin.commit).empty()) return std::nullopt;
  return "commit of the " + plugin.repository + " marketplace";
}

std::vector<ToolStatus> all_tool_status(const fs::path& config_dir,
                                        const std::optional<fs::path>& home) {
  const Registry registry = read_registry(config_dir / kRegistryFile);
  std::vector<ToolStatus> rows;
  for (const auto& manifest : tool_manifests())
    rows.push_back(tool_status(config_dir, home, manifest, registry.tools));
  return rows;
}

// An empty path becomes none, because joining onto it would make user_graft_binary look below the
// current folder.
std::optional<fs::path> known_home() {
  fs::path home = home_dir();
  if (home.empty()) return std::nullopt;
  return home;
}

nlohmann::ordered_json tools_status() {
  // Starts as an array so that no rows would give [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : all_tool_status(config_dir(), known_home())) rows.push_back(row.to_json());
  return rows;
}

}  // namespace kestrun::tools
