// Helpers the store's modules share (not for use outside the shared_files room).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace kestrun::shared_files {

namespace fs = std::filesystem;

// A path as the messages show it (lossy UTF-8).
std::string shown(const fs::path& p);
// "<path>: <system error text>".
std::string path_error(const fs::path& p, int err);

// The names in a folder opened relative to `at` (AT_FDCWD for a path),
// without following a link; none when it cannot be listed.
struct Listing {
  UniqueFd fd;
  std::vector<std::string> names;
};
std::optional<Listing> list_dir(int at, const char* name);

std::optional<struct stat> lstat_at(int dir, const std::string& name);

}  // namespace kestrun::shared_files
