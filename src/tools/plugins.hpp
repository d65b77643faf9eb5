// The agent program's plugin side as the tools see it: its marketplace
// records, the registry entry of a plugin it already has, and running one of
// its plugin commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "src/tools/manifest.hpp"
#include "src/tools/records.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

struct FoundMarketplace {
  std::string name;
  fs::path clone;  // <config_dir>/plugins/cache/marketplaces/<name>
};

// The first record of <config_dir>/marketplaces.json named like the row's
// marketplace, or whose sourceUri is the row's repository (ASCII case
// ignored); none when there is none or the file does not read.
std::optional<FoundMarketplace> find_marketplace(const fs::path& config_dir,
                                                 const PluginKind& plugin);

// The entry of a catalogue plugin the agent already has: the spec, and the
// pinned marketplace only when a record carries exactly that name.
Entry adopt_plugin_entry(const fs::path& config_dir, const ToolManifest& manifest);

// Runs the agent program with `args` in the agent's environment, within the
// settings' limit (300 s). Failure texts: the runner's (start, time limit), or
// "`brel {args}` terminou com {Some(n)|None}: {stderr, else stdout, trimmed}".
Result<void> run_brel_command(const fs::path& program, const std::vector<std::string>& args);

}  // namespace kestrun::tools
