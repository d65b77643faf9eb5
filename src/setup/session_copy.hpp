// New conversations made from existing ones: a session file of the
// application's agent folder or of the brel folder copied into the
// application's agent folder with a new id and file name, its header
// rewritten, its side folder and the blobs it refers to brought along. The
// source is never changed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// Where a copy goes when it gets another working folder.
struct CopyTarget {
  std::string cwd;     // the text as the caller gave it
  std::string folder;  // project_folder_name(cwd)
};

// {sessionFile}: a copy of a conversation of either agent folder, optionally
// for another working folder.
CmdResult<nlohmann::ordered_json> session_copy_to_area(const std::string& path,
                                                       const std::optional<std::string>& cwd);
// {path}: a copy of a conversation of the brel folder.
CmdResult<nlohmann::ordered_json> session_copy_to_app(const std::string& path);

// Writes the copy of `source` (canonical, below `root`/sessions) into
// agent_dir/sessions and returns its path.
Result<fs::path, std::string> rewrite_session_copy(const fs::path& root, const fs::path& agent_dir,
                                                   const fs::path& source,
                                                   const std::optional<CopyTarget>& target);

// The project folder of a working folder: "-" and the rest below the home
// folder, "-tmp" and the rest below the temporary folder, else "--" the whole
// path "--"; separators and ":" become "-".
std::string project_folder_name(const std::string& cwd);

// The UTC time as 2025-03-07T09-05-01-042Z (milliseconds, no "." or ":").
std::string copy_stamp(std::chrono::system_clock::time_point when);
// "<stamp>_<id>.jsonl" for a copy made now.
std::string copy_file_name(const std::string& id);

// Brings the side folder (copied only when the copy has none yet) and, from
// another agent folder, the blobs that the conversation refers to.
Result<void, std::string> copy_session_companions(const fs::path& root, const fs::path& agent_dir,
                                                  const fs::path& source, const fs::path& copy);

// Copies a file or a tree to a path that does not exist yet; whatever exists
// at a destination path is left as it is.
Result<void, std::string> copy_tree_keep(const fs::path& from, const fs::path& to);

}  // namespace kestrun::setup
