// What each offered tool looks like right now: the agent's record of its
// plugins, the graft copies and their version, the tools that wait for an
// engine restart, and the status rows of tools_status.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "src/tools/manifest.hpp"
#include "src/tools/records.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

enum class PluginState { Absent, Installed, Incomplete };

// From <config_dir>/plugins/installed_plugins.json: the first install record
// of `spec` with an absolute installPath naming a folder is Installed, one
// with any other installPath Incomplete; anything else (no file, not JSON, no
// record, no installPath) Absent.
PluginState plugin_state(const fs::path& config_dir, std::string_view spec);

// <home>/.graft/bin/graft when it is a regular file (links followed); none
// without a home.
std::optional<fs::path> user_graft_binary(const std::optional<fs::path>& home);

// The version a graft program prints for "--version" (its first word that
// starts with a digit), or none. One answer per program is kept for 30 s.
std::optional<std::string> graft_version(const fs::path& program);
// The same with the monotonic time given (tests).
std::optional<std::string> graft_version_at(const fs::path& program,
                                            std::chrono::steady_clock::time_point now);
// Tests: empties the kept answer.
void forget_graft_version();

// Tools installed during this run, whose engines need a restart to see them.
void add_restart_pending(std::string_view id);
bool restart_pending(std::string_view id);

struct ToolStatus {
  std::string id;
  std::string name;
  std::string purpose;
  std::string license;
  std::string source;
  std::string version;
  bool installed = false;
  bool needs_restart = false;
  bool third_party = false;
  std::optional<std::string> detail;
  // Why this build cannot install the tool, in the user's words; absent when
  // it can (or when the tool is installed already).
  std::optional<std::string> unavailable;

  nlohmann::ordered_json to_json() const;
};

// The row of one tool; `entries` is the registry's list, `home` absent when
// the home folder is not known.
ToolStatus tool_status(const fs::path& config_dir, const std::optional<fs::path>& home,
                       const ToolManifest& manifest, const std::vector<Entry>& entries);

// What an install of `manifest` would need and this build lacks (the release
// size and digest, the marketplace commit), for the log; none when nothing is
// missing. A graft the machine already has needs no download.
std::optional<std::string> missing_pins(const ToolManifest& manifest,
                                        const std::optional<fs::path>& home);
// Tests: the log tells again what each tool lacks.
void forget_unpinned_logged();

// The four rows, in table order, from config_dir's tools.json.
std::vector<ToolStatus> all_tool_status(const fs::path& config_dir,
                                        const std::optional<fs::path>& home);

// The home folder, or none when it cannot be determined.
std::optional<fs::path> known_home();

// Command tools_status.
nlohmann::ordered_json tools_status();

// A tracked path that is not empty and holds only plain names.
bool is_plain_relative(std::string_view path);

}  // namespace kestrun::tools
