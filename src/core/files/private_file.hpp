// Atomic replace of a file that only the user may read (host key, device
// list, settings).
#pragma once

#include <filesystem>
#include <string_view>

#include "src/core/result.hpp"

namespace kestrun_lib {

// Creates missing parent folders, writes `bytes` to a private temporary file
// beside `path` (the extension replaced by "tmp<pid>"), flushes it to disk and
// renames it over `path`. On failure the temporary file is removed, `path`
// keeps its old content, and the error is the system's description.
Result<void> write_private_file(const std::filesystem::path& path,
                                             std::string_view bytes);

// The temporary name used for `path` by this process.
std::filesystem::path private_temp_path(const std::filesystem::path& path);

}  // namespace kestrun_lib
