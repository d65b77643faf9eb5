// First-run setup: whether the setup wizard has run, what the brel folder (the
// agent program's own folder, "pasta do Windows" in the interface) holds and
// which agent program the user installed for the terminal; and the record
// that the setup is over ("setup.json" in the application's home folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// The application's own version, written into setup.json.
std::string app_version();

// Where the user's agent program is looked for.
struct BrelSearch {
  std::optional<std::string> path_variable;  // PATH of this process; none when unset
  fs::path home;                             // empty: its folders are not searched
  std::optional<fs::path> excluded;          // the copy shipped beside the application

  // From this process: PATH, the home folder and "brel" beside the given
  // executable folder (by default the folder of this program).
  static BrelSearch from_process(const std::optional<fs::path>& executable_dir);
};

// The folder of this program's executable, when it can be read.
std::optional<fs::path> own_executable_dir();

// The first "brel" that is a regular file in the PATH entries, then
// ~/.bun/bin, then ~/.brel/bin, passing over the excluded copy (compared as
// normalised text, links not resolved).
std::optional<fs::path> locate_user_brel(const BrelSearch& search);

// What the program prints for "--version", trimmed, when it exits with 0
// within 5 seconds and prints something.
std::optional<std::string> probe_brel_version(const fs::path& program);

// The reply of setup_status: {done, appRoot, windows{found, root, agentDir,
// binary?, version?}}.
nlohmann::ordered_json setup_status_for(const std::optional<fs::path>& executable_dir);
nlohmann::ordered_json setup_status();

// Writes setup.json: {at, summary, version} in pretty form.
CmdResult<void> setup_finish(const std::string& summary);

}  // namespace kestrun::setup
