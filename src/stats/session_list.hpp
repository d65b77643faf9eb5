// "/api/sessions": the list of recent sessions, from the per-session rollups
// of the statistics database reconciled with the session files on disk, and
// the file-system readers it uses (folder scan, project folder names, the
// first lines of a session file).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::stats {

namespace fs = std::filesystem;

// One session file found in a project folder of the sessions folder.
struct SessionFileInfo {
  std::string path;  // sessions_dir / project / name, as text (U+FFFD for bad bytes)
  double modified_ms = 0;
  double started_ms = 0;  // from the name, else modified_ms
};

// What the first lines of a session file say.
struct SessionHead {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
};

// Modification time in ms (seconds × 1000 + ns / 1e6; 0 before the epoch).
double mtime_ms_of(const struct ::timespec& mtime);

// A conversation file's name: "*.jsonl" or "*.jsonl.gz".
bool is_session_name(std::string_view name);

// The ".jsonl" / ".jsonl.gz" files one level below `sessions_dir`, most
// recently modified first (stable). Unreadable folders and files are skipped.
std::vector<SessionFileInfo> scan_session_files(const fs::path& sessions_dir);

// The working folder a project folder name stands for: "--home--ana--proj"
// gives "/home/ana/proj". `file` must lie below `sessions_dir`.
std::string folder_from_session_dir(const fs::path& sessions_dir, std::string_view file);

// Title and cwd from the first 4096 (decompressed) bytes of a session file;
// empty when the file cannot be read.
SessionHead peek_session_head(std::string_view file);

// The path components of `path` below `base` (whole components; "." and
// empty ones ignored), or none when `path` does not lie below `base`.
std::optional<std::vector<std::string>> components_below(const fs::path& base,
                                                         const fs::path& path);

// The reply of "/api/sessions": at most `limit` sessions passing the filter
// `q`, latest activity first; or "HTTP 500: <database error>".
Result<nlohmann::json, std::string> stats_sessions(sqlite3* db, const fs::path& sessions_dir,
                                                   std::uint64_t limit,
                                                   const std::optional<std::string>& q);

}  // namespace kestrun::stats
