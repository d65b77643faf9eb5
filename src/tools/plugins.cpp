/*
 * Answers questions about the agent's plugins from its marketplace records and runs the agent
 * program as a child process. A record file that cannot be read or parsed gives the same answer as
 * a missing match, so adoption then goes on without a marketplace. A failed command, by contrast,
 * comes back as an error text that callers can pass on.
 */
#include "src/tools/plugins.hpp"

#include "core/files/file_read.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/text/ascii.hpp"
#include "core/text/unicode_text.hpp"
#include "src/agent/processes.hpp"
#include "src/tools/registry.hpp"

namespace kestrun::tools {

std::optional<FoundMarketplace> find_marketplace(const fs::path& config_dir,
                                                 const PluginKind& plugin) {
  auto bytes = read_whole_file(config_dir / "marketplaces.json");
  if (!bytes) return std::nullopt;
  auto file = parse_marketplaces(*bytes);
  if (!file) return std::nullopt;
  for (const auto& record : file->marketplaces) {
    if (record.name == plugin.marketplace ||
        equals_ignoring_ascii_case(record.source_uri, plugin.repository))
      return FoundMarketplace{record.name,
                              config_dir / "plugins" / "cache" / "marketplaces" / record.name};
  }
  return std::nullopt;
}

Entry adopt_plugin_entry(const fs::path& config_dir, const ToolManifest& manifest) {
  const PluginKind& plugin = *manifest.plugin();
  Entry entry;
  entry.id = manifest.id;
  entry.version = manifest.version;
  entry.installed_at = now_rfc3339();
  entry.plugins = {plugin.spec};
  // The lookup also matches by repository, so it can return a record with another name. The entry
  // then lists no marketplace, and a later uninstall leaves that registration alone.
  if (auto found = find_marketplace(config_dir, plugin); found && found->name == plugin.marketplace)
    entry.marketplaces = {plugin.marketplace};
  return entry;
}

Result<void> run_brel_command(const fs::path& program, const std::vector<std::string>& args) {
  clean_child_env_init();
  ChildCommand cmd;
  cmd.program = program.string();
  apply_child_env(cmd);
  for (const auto& a : args) cmd.arg(a);
  agent::apply_brel_env(cmd);
  auto ran = run_with_timeout(cmd, tool_settings().brel_command_limit);
  if (!ran) return fail(std::move(ran).error());
  // An absent exit code never equals 0, so a child that ended without one falls through to the
  // failure text, shown as None.
  if (ran->exit_code == 0) return Ok{};

  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  const std::string code =
      ran->exit_code ? "Some(" + std::to_string(*ran->exit_code) + ")" : "None";
  std::string_view said = trim_unicode_space(ran->err);
  if (said.empty()) said = trim_unicode_space(ran->out);
  return fail("`brel " + joined + "` terminou com " + code + ": " + std::string(said));
}

}  // namespace kestrun::tools
