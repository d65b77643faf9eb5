// "/api/stats/gain": the tokens the agent reports as saved (its savings log
// beside stats.db), in total, per UTC day and per project, optionally narrowed
// to one project; and the folder-to-project rules it uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "src/stats/db.hpp"

namespace kestrun::stats {

// The agent's savings log, in the folder of stats.db.
inline constexpr std::string_view kSavingsLogName = "verivovidov-savings.jsonl";

// Every '\' as '/', trailing '/' removed; an empty result is "/".
std::string normalize_folder(std::string_view folder);

// normalize_folder(folder) equals normalize_folder(root) or begins with it
// followed by "/" (bytes, case-sensitive).
bool folder_is_within(std::string_view folder, std::string_view root);

// The project root of a working folder: worktree folders map to the folder
// they were made from; temporary and scratch folders belong to no project.
std::optional<std::string> folder_project(std::string_view folder);

// The reply of "/api/stats/gain". `since` is the range's lower bound (none for
// "all"); `project` the query parameter as decoded. Errors are the finished
// statistics texts ("HTTP 500: …").
Result<nlohmann::json, std::string> stats_gain(sqlite3* db, const std::filesystem::path& stats_db,
                                               std::optional<std::int64_t> since,
                                               const std::optional<std::string>& project);

}  // namespace kestrun::stats
