// Containment of paths in a root folder, for the callers that must keep
// reads, writes and removals inside the folder they belong to. Usual pattern:
// canonicalize_lenient both sides, then path_is_within(candidate, root).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrun {

namespace fs = std::filesystem;

// The path made absolute, with links, "." and ".." resolved in its longest
// existing leading part and the missing rest appended unchanged. Never fails:
// falls back to the lexical absolute path; the empty path stays empty.
fs::path canonicalize_lenient(const fs::path& path);

// True when `candidate` equals `root` or lies below it, judged on text only.
// Any ".." component, or a leading "." component, on either side gives false.
bool path_is_within(const fs::path& candidate, const fs::path& root);

// Whether the path, links followed, is a folder / a regular file.
bool is_folder(const fs::path& path);
bool is_plain_file(const fs::path& path);

// A path as text for messages: its bytes as UTF-8, invalid sequences replaced.
std::string path_text(const fs::path& path);

// Comparable text of a path: long-form prefixes dropped, trailing separators
// removed; no file-system access.
std::string normalize_path(const fs::path& path);

// A file's modification time in milliseconds since the epoch (0 before it).
std::uint64_t modified_ms(const struct stat& st);

// Whether anything is at the path, links followed (a dangling link is not).
bool exists_following(const fs::path& path);

// Whether anything is at the path itself, a dangling link included.
bool exists_not_following(const fs::path& path);

// "<stem>.jsonl" with a stem that is not empty (a leading dot alone is no
// extension): the name of a conversation file.
bool has_jsonl_extension(std::string_view name);

}  // namespace kestrun
