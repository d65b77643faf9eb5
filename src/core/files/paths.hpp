// Containment of paths in a root folder, for the callers that must keep
// reads, writes and removals inside the folder they belong to. Usual pattern:
// canonicalize_lenient both sides, then path_is_within(candidate, root).
#pragma once

#include <filesystem>

namespace kestrun_lib {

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

}  // namespace kestrun_lib
