/*
 * Uninstalls a tool by undoing what its registry entry lists: files first, then the agent's
 * plugins and marketplaces, and the entry itself last. An error on the way returns at once and
 * leaves the entry in place, so the uninstall can be repeated. A plugin the agent has without an
 * entry gets a temporary one, so both cases take the same path. The whole sequence runs under one
 * process-wide lock, and the status returned is worked out from what is on disk afterwards.
 */
#include "src/tools/removal.hpp"

#include <cerrno>
#include <system_error>

#include "core/files/digest.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/system/os_error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "src/agent/processes.hpp"
#include "src/tools/plugins.hpp"
#include "src/tools/registry.hpp"

namespace kestrun::tools {

namespace {

// Verifies and deletes the tracked files one by one; the first failure stops.
Result<void> remove_tracked_files(const fs::path& config_dir, const Entry& entry) {
  // Both sides of the comparison below are resolved, so a tracked path that leads through a linked
  // folder to somewhere outside config_dir is refused, even though its text looks plain.
  const fs::path root = canonicalize_lenient(config_dir);
  for (const auto& file : entry.files) {
    if (!is_plain_relative(file.path)) return fail("registro inválido: " + file.path);
    const fs::path full = config_dir / file.path;
    if (!path_is_within(canonicalize_lenient(full), root))
      return fail("registro inválido: " + file.path + " aponta para fora de " +
                  path_text(config_dir));
    // A pipe or device planted at a tracked path would block the digest
    // (and every later install or removal with it).
    if (std::error_code ec;
        fs::exists(full, ec) && !fs::is_regular_file(full, ec) && !fs::is_directory(full, ec))
      return fail("falha ao ler " + path_text(full) + ": " + read_error_text(kNotRegularFile));
    auto digest = file_sha256_hex(full);
    if (!digest) {
      // A file already gone counts as removed. This lets a second attempt get past the files that
      // an interrupted one deleted.
      if (digest.error() == std::errc::no_such_file_or_directory) continue;
      return fail("falha ao ler " + path_text(full) + ": " + os_error_text(digest.error()));
    }
    if (!equals_ignoring_ascii_case(*digest, file.sha256))
      return fail(path_text(full) + ": o conteúdo mudou desde a instalação; não apago");
    // unlink removes a link itself, never what it points at.
    if (::unlink(full.c_str()) != 0)
      return fail("falha ao apagar " + path_text(full) + ": " + os_error_text(errno));
  }
  return Ok{};
}

Result<void> remove_agent_records(const Entry& entry) {
  if (entry.plugins.empty() && entry.marketplaces.empty()) return Ok{};
  // Both lists are checked in full before the first command runs, so an entry with a name outside
  // the catalogue changes nothing in the agent.
  for (const auto& spec : entry.plugins)
    if (!is_catalogue_plugin(spec))
      return fail("registro inválido: plugin " + spec + " fora do catálogo");
  for (const auto& name : entry.marketplaces)
    if (!is_catalogue_marketplace(name))
      return fail("registro inválido: marketplace " + name + " fora do catálogo");
  auto program = agent::find_brel_binary();
  if (!program) return fail("motor brel não encontrado");
  // Plugins go before marketplaces, so each one is uninstalled while its marketplace is still
  // registered.
  for (const auto& spec : entry.plugins)
    if (auto ran = run_brel_command(*program, {"plugin", "uninstall", spec}); !ran) return ran;
  for (const auto& name : entry.marketplaces)
    if (auto ran = run_brel_command(*program, {"plugin", "marketplace", "remove", name}); !ran)
      return ran;
  return Ok{};
}

}  // namespace

// One mutex for the process, created on first use. It is not recursive, so code that holds it must
// not call uninstall_tool.
std::mutex& tools_lock() {
  static std::mutex lock;
  return lock;
}

Result<ToolStatus> uninstall_tool(const fs::path& config_dir, const std::optional<fs::path>& home,
                                  const std::string& id) {
  auto manifest = find_tool(id);
  if (!manifest) return fail(std::move(manifest).error());
  std::lock_guard guard(tools_lock());
  const fs::path registry_path = config_dir / kRegistryFile;

  std::optional<Entry> entry;
  {
    // The match is moved out of this copy, which leaves a hollow row behind; the copy must not be
    // written back and ends with the block.
    Registry registry = read_registry(registry_path);
    for (auto& e : registry.tools) {
      if (e.id == manifest->id) {
        entry = std::move(e);
        break;
      }
    }
  }
  // An adopted entry tracks no files, so for it only the agent commands have work to do.
  if (!entry) {
    if (const PluginKind* plugin = manifest->plugin();
        plugin && plugin_state(config_dir, plugin->spec) == PluginState::Installed)
      entry = adopt_plugin_entry(config_dir, *manifest);
  }

  if (entry) {
    if (auto removed = remove_tracked_files(config_dir, *entry); !removed)
      return fail(std::move(removed).error());
    if (auto removed = remove_agent_records(*entry); !removed)
      return fail(std::move(removed).error());
    // Read afresh, since the earlier copy is gone. For an adopted plugin no row matches, and the
    // file is not rewritten.
    Registry registry = read_registry(registry_path);
    for (auto it = registry.tools.begin(); it != registry.tools.end(); ++it) {
      if (it->id == manifest->id) {
        // Erasing invalidates the iterator, so the loop has to end here; only the first row with
        // this id is removed.
        registry.tools.erase(it);
        if (auto written = write_registry(registry_path, registry); !written)
          return fail(std::move(written).error());
        break;
      }
    }
  }

  // The status comes from the stored registry, so it also holds when there was no entry and
  // nothing was removed.
  const Registry after = read_registry(registry_path);
  return tool_status(config_dir, home, *manifest, after.tools);
}

CmdResult<nlohmann::ordered_json> tools_uninstall(const std::string& id) {
  auto status = uninstall_tool(config_dir(), known_home(), id);
  if (!status) return fail(CommandError(std::move(status).error()));
  return status->to_json();
}

}  // namespace kestrun::tools
