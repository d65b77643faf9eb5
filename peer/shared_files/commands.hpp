// The interface's commands over the store.
#pragma once

#include <functional>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "peer/shared_files/index.hpp"

namespace kestrun::shared_files {

struct UsageReply {
  std::uint64_t bytes = 0;  // regular files two levels under blobs
  std::uint64_t files = 0;  // index entries
  nlohmann::ordered_json to_json() const;
};

UsageReply usage(const fs::path& store);
nlohmann::ordered_json list(const fs::path& store);
CmdResult<UsageReply> clear(const fs::path& store, TimePoint now);
CmdResult<void> remove(const fs::path& store, const std::string& id, TimePoint now);
// The content file's path as text, or null when the file is not available.
CmdResult<nlohmann::json> path_of(const fs::path& store, const std::string& id);
CmdResult<void> reveal(const fs::path& store, const std::string& id);

// Shows a file selected in its folder: the desktop installs the shell's
// opener here at start, tests a stub. Without one, reveal fails.
using RevealLauncher = std::function<Result<void>(const fs::path&)>;
// nullptr removes it.
void set_reveal_launcher(RevealLauncher launcher);

// Command bodies over store_dir().
nlohmann::ordered_json shared_files_list();
UsageReply shared_files_usage();
CmdResult<UsageReply> shared_files_clear();
CmdResult<void> shared_file_remove(const std::string& id);
CmdResult<nlohmann::json> shared_file_path(const std::string& id);
CmdResult<void> shared_file_reveal(const std::string& id);

}  // namespace kestrun::shared_files
