// The workspace file commands: listing with git's ignore rules, reading with
// size limits and binary detection, stat, and guarded whole-file writes with
// a modification-time conflict check. Nothing is kept between calls; every
// body blocks and runs on the blocking pool. Paths are used as given
// (relative ones against the working folder) and error texts repeat them
// exactly, followed by the system error as "<text> (os error <n>)".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::workspace {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kReadLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kBinarySniffBytes = 8192;
inline constexpr std::size_t kStatManyLimit = 64;

// Modification time in whole milliseconds since the epoch; 0 before it.
std::uint64_t mtime_ms(const struct stat& st);

// ---- Listing ----------------------------------------------------------------

struct FsEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::string path;  // `dir` joined with the name, not canonicalised
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool ignored = false;

  nlohmann::ordered_json to_json() const;  // {name, path, isDir, size, mtime, ignored}
  nlohmann::ordered_json into_json() &&;   // the same, moving the texts
};

// The sort key of a name: its full Unicode lower-case form (final sigma
// included) as UTF-8.
std::string lowercase_key(std::string_view name);

// One level of `dir`, directories first, then by lower-cased name. ".git" is
// never listed. The error is that of opening the folder.
Result<std::vector<FsEntry>, std::error_code> list_dir(const fs::path& dir, bool show_hidden,
                                                       bool show_ignored);

// Command fs_list(dir, showHidden?, showIgnored?): array of FsEntry.
CmdResult<nlohmann::ordered_json> fs_list(const std::string& dir, std::optional<bool> show_hidden,
                                          std::optional<bool> show_ignored);

// ---- Reading and stat -------------------------------------------------------

struct FileContent {
  std::optional<std::string> text;  // null when too large or binary
  std::uint64_t size = 0;
  bool binary = false;
  bool too_large = false;

  nlohmann::ordered_json to_json() const;  // {text, size, binary, tooLarge}
};

struct FileBytes {
  std::string base64;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;

  nlohmann::ordered_json to_json() const;  // {base64, size, mtime}
};

struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;

  nlohmann::ordered_json to_json() const;  // {size, mtime}
};

// Stat following links: size and mtime, or the errno.
Result<FileStat, int> file_stat(const fs::path& path);

// Command fs_read(path).
CmdResult<FileContent> fs_read(const std::string& path);
// Command fs_read_bytes(path, maxBytes).
CmdResult<FileBytes> fs_read_bytes(const std::string& path, std::uint64_t max_bytes);
// Command fs_stat(path).
CmdResult<FileStat> fs_stat(const std::string& path);
// Command fs_stat_many(paths): array of FileStat or null, in order.
CmdResult<nlohmann::ordered_json> fs_stat_many(const std::vector<std::string>& paths);

// ---- Guarded writes ---------------------------------------------------------

struct ProtectedPath {
  fs::path path;
  const char* label;
};

// The protected locations for the home folder `home` (non-empty), in the
// order they are tested.
std::vector<ProtectedPath> protected_paths(const fs::path& home);

// Refuses "." and ".." components, writes without a known home folder, and
// paths in (or reaching through links into) a protected location; the error
// is the user-facing text.
CmdResult<void> check_write_path(std::string_view path, const fs::path& home);

// The bytes to write: `text` itself, or its lenient base64 decoding.
CmdResult<std::string> decode_contents(std::string_view path, std::string_view text, bool base64);

struct WriteOutcome {
  bool conflict = false;
  std::uint64_t mtime = 0;

  nlohmann::ordered_json to_json() const;  // {conflict, mtime}
};

// Command fs_write(path, text, base64?): null.
CmdResult<void> fs_write(const std::string& path, const std::string& text,
                         std::optional<bool> base64);

// Command fs_write_checked(path, text?, base64?, expectedMtime?, force?).
CmdResult<WriteOutcome> fs_write_checked(const std::string& path, std::optional<std::string> text,
                                         std::optional<bool> base64,
                                         std::optional<std::uint64_t> expected_mtime,
                                         std::optional<bool> force);

}  // namespace kestrun::workspace
