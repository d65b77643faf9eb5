// tools.json: reading it (never failing), writing it, and the file
// publication and time stamp that installation and removal share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "src/tools/records.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

inline constexpr const char* kRegistryFile = "tools.json";
// Log target of the tools' facade records.
inline constexpr const char* kLogTarget = "kestrun_lib::tools";

// The registry at `path`; a missing or unreadable file is the empty registry
// (version 1); an invalid one too, with the warning
// "tools.registry.invalid path={} error={}".
Registry read_registry(const fs::path& path);

// Writes the registry through publish_file. A file already at `path` that
// does not read as a registry is first renamed aside
// ("tools.json.invalid-<UTC time>", logged), so its records of files still on
// disk are not lost; when that rename fails nothing is written.
Result<void> write_registry(const fs::path& path, const Registry& registry);

// Replaces the file at `path` with `bytes` through a hidden temporary file in
// the same folder (created exclusively, synced, then renamed over the
// target); parent folders are created. The new file's mode is 0666, or 0755
// when `executable`, less the umask. No temporary file is left on failure.
Result<void> publish_file(const fs::path& path, std::string_view bytes, bool executable);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339();

}  // namespace kestrun::tools
