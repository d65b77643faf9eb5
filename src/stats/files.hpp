// Session files reached from a statistics request: the sessions-folder check,
// plain or gzip reading, and the entry lookup of "/api/session/entry".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::stats {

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

// `path` opened for reading, when it is a regular file (or a folder, whose
// reads then fail); never waits on a FIFO. `size` receives the file's size.
Result<UniqueFd, FileError> open_session_file(const fs::path& path, off_t* size = nullptr);

// One read() of up to `room` bytes (EINTR retried); 0 at the end.
Result<std::size_t, FileError> read_some(int fd, char* into, std::size_t room);

// The whole file as bytes, without decompression. Opening never waits (a FIFO
// or device under the name fails with "not a regular file").
Result<std::string, FileError> read_file_bytes(const fs::path& path);

// Largest inflated session file read: far above real sessions, well below
// what a small crafted archive could make us hold.
inline constexpr std::size_t kMaxInflatedSessionBytes = std::size_t{512} << 20;

// The whole file, gunzipped (one gzip member) when its name ends with ".gz";
// an archive inflating past `max_inflated` bytes fails.
Result<std::string, FileError> read_session_bytes(
    const fs::path& path, std::size_t max_inflated = kMaxInflatedSessionBytes);

// {"entry": <first entry whose "id" is the string `id`>} of a session file.
Result<nlohmann::json, std::string> session_entry(const fs::path& sessions_dir,
                                                  std::string_view file, std::string_view id);

}  // namespace kestrun::stats
