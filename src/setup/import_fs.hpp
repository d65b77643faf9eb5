// The file toolkit of setup, conversation copies and the import: where a
// place of the brel folder lands in the application's folders, tree copies,
// the rewrite of brel-folder paths inside JSON values, the pretty JSON form of
// the files the application writes, and the text of a failed file operation.
// Plain functions without state; failures are one text each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// The three folders of one import, fixed when the call starts.
struct ImportDirs {
  fs::path config_dir;
  fs::path agent_dir;
  fs::path brel_dir;  // the brel folder (the agent program's own folder)

  // From the environment; none when there is no brel folder.
  static std::optional<ImportDirs> current();
};

// "<path shown lossily>: <description> (os error <n>)".
std::string path_error(const fs::path& path, int err);
std::string path_error(const fs::path& path, const std::error_code& ec);

// A relative path of the brel folder mapped to the application's place:
// "agent/<rest>" under agent_dir (agent_dir itself for "agent" alone),
// anything else under config_dir. The test is per component.
fs::path app_path_for(const ImportDirs& dirs, const fs::path& relative);

// Copies a file or a folder tree, following symbolic links. Files at the
// destination are replaced; files present only there stay, so a folder copied
// onto a folder merges into it. A folder met again below itself (a link to an
// ancestor) stops the copy with the source's path and ELOOP. The first failure
// ends the copy; what was copied before it stays.
Result<void, std::string> copy_tree(const fs::path& source, const fs::path& destination);

// copy_tree, but a destination file that exists is never touched, and new
// files become hard links to their sources where the file system allows.
Result<void, std::string> link_or_copy_tree(const fs::path& source, const fs::path& destination);

// How a tree copy treats what it finds at the destination.
enum class TreeCopyMode {
  Replace,     // copy_tree
  LinkOrKeep,  // link_or_copy_tree
  // Anything that exists at a destination path (file, folder or link) stops
  // the copy of that path, silently: nothing is overwritten or merged into.
  KeepExisting,
};
Result<void, std::string> copy_tree_as(const fs::path& source, const fs::path& destination,
                                       TreeCopyMode mode);

// Copies one file's bytes and permission bits (links at the source followed).
// With `replace` an existing destination is overwritten, else the copy fails
// with EEXIST. Returns 0 or the errno of the failed step; a source that is not
// a regular file gives EINVAL.
int copy_file_bytes(const fs::path& source, const fs::path& destination, bool replace);

// Creates a folder and its missing parents (0777 before the umask). Returns 0
// or the errno of the failed step; an existing folder is success.
int make_dirs(const fs::path& path);

// What follows `base` in `path` when the components of `base` (the root,
// then the names; empty and inner "." names do not count) lead `path`; the
// empty path when both are the same place.
std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& base);

// The same value with every string naming a place strictly inside the brel
// folder replaced by the text of its application path.
nlohmann::json rewrite_brel_paths(const nlohmann::json& value, const ImportDirs& dirs);

// The relative path of `text` below the brel folder, when it names a place
// strictly inside it (no "." or ".." components, more components than the
// folder). The import scan uses the same rule.
std::optional<fs::path> brel_relative_path(const std::string& text, const fs::path& brel_dir);

// Two-space indented JSON, one member or element per line, object members in
// the value's (ascending byte) order; shortest round-trip numbers and null
// for numbers that are not finite. No final newline.
std::string pretty_json(const nlohmann::json& value);

// pretty_json plus one newline, replacing the file in one step. Failure:
// path_error of the path.
Result<void, std::string> write_json_pretty(const fs::path& path, const nlohmann::json& value);

}  // namespace kestrun::setup
