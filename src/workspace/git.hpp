// Git status and per-file diffs for the changes view, through the git program
// run with fixed overrides (no file-system monitor, no external diff or text
// conversion), the clean child environment and a 30 s limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::workspace::git {

// An untracked file larger than this (the file-reading limit) is not shown
// line by line.
inline constexpr std::uint64_t kNewFileDiffLimit = 5 * 1024 * 1024;

struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> code;  // none when a signal ended git
  bool succeeded() const { return code == 0; }
};

// The full argument list of one run: "-C", root, the fixed "-c" overrides,
// then `args`, with "--no-ext-diff" and "--no-textconv" right after a
// leading "diff".
std::vector<std::string> git_arguments(const std::string& root,
                                       const std::vector<std::string>& args);

// The filter driver names in the NUL-separated key listing of
// "git config -z --name-only --get-regexp ^filter\.", each once, in order.
std::vector<std::string> filter_driver_names(std::string_view listing);

// Runs git with every filter driver of the repository's configuration
// switched off (found by a first run of "git config"). Error: "falha ao iniciar git: {error}" or
// "comando excedeu o tempo limite de 30000 ms".
Result<GitOutput> git_command(const std::string& root, const std::vector<std::string>& args);

struct GitFileChange {
  std::string path;
  std::string status;  // one character
  bool staged = false;
  bool operator==(const GitFileChange&) const = default;
};

struct GitStatus {
  std::optional<std::string> branch;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<GitFileChange> files;
  nlohmann::ordered_json to_json() const;
  bool operator==(const GitStatus&) const = default;
};

// The digits right after the first `key` in `text` as an unsigned 32-bit
// number; 0 when absent or too large.
std::uint32_t header_count(std::string_view text, std::string_view key);

// Parses `git status --porcelain=v1 -b -z` output.
GitStatus parse_porcelain_status(std::string_view out);

// GitStatus, or null when git gave no status (no repository, git missing,
// the time limit).
nlohmann::ordered_json git_status(const std::string& root);

// The unified diff of one file against the last commit (or the index when
// there is none), or the whole file as added when git does not track it.
// `path` is relative to `root` or absolute and must lie inside it.
CmdResult<std::string> git_diff_file(const std::string& root, const std::string& path);

// The diff of a new file holding `bytes`, shown as `shown_path`.
std::string new_file_diff(std::string_view shown_path, std::string_view bytes);

// What stands in for the diff of a new file too large to show.
std::string large_new_file_note(std::string_view shown_path, std::uint64_t size);

}  // namespace kestrun::workspace::git
