// What can come over from the brel folder: its conversations, the MCP
// servers of its agent/mcp.json and a set of files and folders (instructions,
// the model list, skills, agents, tools, model files, plugins), each with its
// size and whether the application has it already. The scan only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "src/setup/import_fs.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

struct ImportChat {
  std::string path;
  std::string id;
  std::string title;
  std::string cwd;
  std::uint64_t updated_at = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t subagents = 0;
  bool imported = false;
};

struct ImportMcp {
  std::string name;
  std::string transport;
  std::string target;
  bool disabled = false;
  std::vector<std::string> bundles;
  bool exists = false;
};

struct ImportItem {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> detail;
  std::uint64_t size_bytes = 0;
  bool exists = false;
  fs::path relative;  // below the brel folder; not sent to the interface
};

struct ImportScan {
  std::vector<ImportChat> chats;
  std::vector<ImportMcp> mcps;
  std::vector<ImportItem> files;
};

// The reply's JSON: members in the order of the records above, `detail`
// left out when absent, texts that are not UTF-8 made lossy.
nlohmann::ordered_json to_json(const ImportScan& scan);

// Reads every list anew; never fails (what cannot be read is left out).
ImportScan scan_brel_folder(const ImportDirs& dirs);

// The command: "brel do Windows não encontrado" without a brel folder.
CmdResult<nlohmann::ordered_json> import_scan();

// ---- Pieces the import shares ----

// A JSON file as it was found at a path. Objects deeper than the nesting
// limit count as unreadable JSON, so that nothing recursive walks them.
struct JsonFile {
  enum class State { Missing, Unreadable, NotJson, Value };
  State state = State::Missing;
  int error = 0;  // the errno of Unreadable
  nlohmann::json value;
};
JsonFile read_json_file(const fs::path& path);

// A settings file of the application that an import merges into: its
// object, none when the file is missing, or a failure naming the file when it
// exists but cannot be read, is not JSON or holds no object, so that its
// content is never replaced by a fresh document.
Result<std::optional<nlohmann::json>, std::string> read_merge_target(const fs::path& path);

// The merge target at `path` (`fresh` when the file is missing) with `entry`
// set under `key` in its object `table`, added when absent; or the failure
// of read_merge_target, or "<table> inválido em <file name>" when the table
// is not an object. Nothing is written.
Result<nlohmann::json, std::string> merge_into_table(const fs::path& path, nlohmann::json fresh,
                                                     const char* table, const std::string& key,
                                                     nlohmann::json entry);

// The file's JSON value; null when it is missing, unreadable, not UTF-8 or
// not JSON.
nlohmann::json read_json_or_null(const fs::path& path);

// The value at `document[table][key]` when `document` and its `table` are
// objects holding them; null otherwise.
const nlohmann::json* find_in_table(const nlohmann::json& document, const char* table,
                                    const std::string& key);

// The places of the brel folder that a server's launch line (`command`, then
// the string elements of `args`) points to: the first component of each
// relative path, or "agent/<next>" below the agent folder; each once, in the
// order first found.
std::vector<std::string> server_bundles(const nlohmann::json& entry, const fs::path& brel_dir);

// The bytes below a folder: every entry's own size (links never followed), a
// sub-folder counting its contents instead. What cannot be read counts 0.
std::uint64_t tree_size(const fs::path& folder);

// A folder's entry names in listing order, without any name containing
// ".bak"; none for a folder that cannot be listed.
std::vector<std::string> list_entry_names(const fs::path& folder);
// Those of the names that are folders (links followed).
std::vector<std::string> list_subfolders(const fs::path& folder);

// One file or folder of the brel folder as an item of the given kind; none
// when it does not exist or its last component is not a plain name.
std::optional<ImportItem> item_record(const ImportDirs& dirs, std::string_view kind,
                                      const fs::path& relative);

}  // namespace kestrun::setup
