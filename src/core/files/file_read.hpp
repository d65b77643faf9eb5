// Reading a whole file into memory, for the small documents the program
// keeps (canvas, interface state).
#pragma once

#include <filesystem>
#include <string>

#include "src/core/result.hpp"

namespace kestrun_lib {

// The file's bytes, or the errno of the failed open or read.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrun_lib
