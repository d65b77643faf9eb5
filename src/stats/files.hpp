// Session files reached from a statistics request: the sessions-folder check,
// plain or gzip reading, and the entry lookup of "/api/session/entry".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/result.hpp"

namespace kestrun_lib::stats {

namespace fs = std::filesystem;

// A file-system failure with the kind the callers look at.
struct FileError {
  bool not_found = false;
  std::string message;
};

// "." dropped, ".." removes the last collected component (never the root),
// repeated slashes collapse; the file system is not consulted.
fs::path normalize_lexically(const fs::path& path);

// The normalised path of `file` when it names a session file (".jsonl" or
// ".jsonl.gz") inside `sessions_dir`; otherwise the statistics error text.
// Besides the text of the path, an existing file's real path must also lie in
// the sessions folder's real path, so a link inside cannot lead outside.
Result<fs::path, std::string> resolve_session_file(const fs::path& sessions_dir,
                                                   std::string_view file);

// The whole file as bytes, without decompression.
Result<std::string, FileError> read_file_bytes(const fs::path& path);

// The whole file, gunzipped (one gzip member) when its name ends with ".gz".
Result<std::string, FileError> read_session_bytes(const fs::path& path);

// {"entry": <first entry whose "id" is the string `id`>} of a session file.
Result<nlohmann::json, std::string> session_entry(const fs::path& sessions_dir,
                                                  std::string_view file, std::string_view id);

}  // namespace kestrun_lib::stats
