// Merging imported settings into the application's own files: an MCP server
// of the brel folder into agent_dir/mcp.json, and a plugin's record of the
// brel folder's registry into config_dir/plugins/installed_plugins.json. Each
// returns success or the one message the import reports for its id; a failed
// merge leaves the destination file as it was.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "src/setup/import_fs.hpp"

namespace kestrun::setup {

// The schema address a new mcp.json gets when the imported one names none.
extern const char* const kMcpSchemaUrl;

// Copies the folders the server's launch line points to, rewrites the brel
// paths inside its entry and sets it under `mcpServers`, keeping its enabled
// or disabled state in `disabledServers`.
Result<void, std::string> import_mcp_server(const ImportDirs& dirs, const std::string& name);

// Registers an imported plugin ("plugin:<spec>" or "<spec>") with its install
// paths pointed at the application's copy.
Result<void, std::string> register_imported_plugin(const ImportDirs& dirs, const std::string& id);

// An install path of the brel folder's registry written on another system
// (".../.brel/plugins/<rest>", with "/" or "\\"): the same <rest> below
// config_dir/plugins when that exists; the text unchanged otherwise, and
// always when it is an existing absolute folder already.
std::string repair_install_path(const std::string& text, const fs::path& config_dir);

}  // namespace kestrun::setup
