// The import itself: the conversations, MCP servers and items the user chose
// from the import scan, each copied into the application's folders on its
// own. Every id ends in `done` or in `failed` with its message; one failure
// never stops the others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "src/setup/import_scan.hpp"

namespace kestrun::setup {

struct ImportFilesChoice {
  std::vector<std::string> chats;  // session ids, scan paths or session file paths
  std::vector<std::string> mcps;   // server names of the brel folder's mcp.json
  std::vector<std::string> files;  // item ids of the scan
};

// An object of three optional string lists (other members ignored) or an
// array of at most three lists read as chats, mcps, files. The error is the
// decoder's detail text.
Result<ImportFilesChoice, std::string> decode_import_choice(const nlohmann::json& value);
// The same from JSON text, where a list given twice is refused with
// "duplicate field `<name>`" instead of the last one winning.
Result<ImportFilesChoice, std::string> decode_import_choice_text(std::string_view text);

struct ImportFailure {
  std::string id;
  std::string error;
};

struct ImportReport {
  std::vector<std::string> done;
  std::vector<ImportFailure> failed;
};
nlohmann::ordered_json to_json(const ImportReport& report);

// Runs one scan, then every chat, MCP name and item id in that order.
ImportReport import_chosen(const ImportDirs& dirs, const ImportFilesChoice& choice);

// The command: "brel do Windows não encontrado" without a brel folder.
CmdResult<nlohmann::ordered_json> import_files(const ImportFilesChoice& choice);

}  // namespace kestrun::setup
