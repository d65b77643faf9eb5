/*
 * Brings one MCP server of the brel folder into the application's mcp.json. The entry is looked up
 * first, the folders its launch line points to are copied next, and the merged document is written
 * last, so a failed lookup, copy or merge leaves mcp.json as it was. Folders copied before a later
 * failure stay.
 */
#include <algorithm>
#include <utility>

#include "src/setup/import_merge.hpp"
#include "src/setup/import_scan.hpp"

#ifndef KESTRUN_MCP_SCHEMA_URL
#define KESTRUN_MCP_SCHEMA_URL \
  "https://raw.githubusercontent.com/brel-dev/brel/main/schemas/mcp.schema.json"
#endif

namespace kestrun::setup {

const char* const kMcpSchemaUrl = KESTRUN_MCP_SCHEMA_URL;

namespace {

bool names_disabled(const nlohmann::json& document, const std::string& name) {
  auto list = document.find("disabledServers");
  if (list == document.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const nlohmann::json& element) {
    return element.is_string() && element.get_ref<const std::string&>() == name;
  });
}

}  // namespace

Result<void, std::string> import_mcp_server(const ImportDirs& dirs, const std::string& name) {
  nlohmann::json source = read_json_or_null(dirs.brel_dir / "agent" / "mcp.json");
  const nlohmann::json* entry = find_in_table(source, "mcpServers", name);
  if (!entry) return fail("MCP '" + name + "' não existe na pasta do Windows");

  // Copied before the entry is merged, so that no entry is written whose folders failed to copy.
  for (const std::string& bundle : server_bundles(*entry, dirs.brel_dir)) {
    if (auto copied = copy_tree(dirs.brel_dir / bundle, app_path_for(dirs, bundle)); !copied) {
      return copied;
    }
  }

  const bool disabled = names_disabled(source, name);
  auto schema = source.find("$schema");
  std::string schema_text = schema != source.end() && schema->is_string()
                                ? schema->get<std::string>()
                                : std::string(kMcpSchemaUrl);
  nlohmann::json new_entry = rewrite_brel_paths(*entry, dirs);

  nlohmann::json fresh = nlohmann::json::object();
  fresh["$schema"] = schema_text;
  fresh["mcpServers"] = nlohmann::json::object();
  fresh["disabledServers"] = nlohmann::json::array();
  const fs::path destination = dirs.agent_dir / "mcp.json";
  auto merged =
      merge_into_table(destination, std::move(fresh), "mcpServers", name, std::move(new_entry));
  if (!merged) return fail(std::move(merged).error());
  nlohmann::json& document = *merged;

  // An existing mcp.json may lack the list; a fresh one has it from above.
  if (!document.contains("disabledServers")) document["disabledServers"] = nlohmann::json::array();
  nlohmann::json& off = document["disabledServers"];
  if (!off.is_array()) return fail("disabledServers inválido em mcp.json");
  // Every old mention of the name is dropped before at most one is added, so a repeated import
  // leaves no duplicates. With ["a","x","x"], importing x gives ["a"] when it is enabled and
  // ["a","x"] when disabled; elements that are not strings are kept.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : off) {
    if (element.is_string() && element.get_ref<const std::string&>() == name) continue;
    kept.push_back(std::move(element));
  }
  if (disabled) kept.push_back(name);
  off = std::move(kept);

  return write_json_pretty(destination, document);
}

}  // namespace kestrun::setup
