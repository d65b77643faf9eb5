// Where the program's files live. Free functions without state: each call
// reads the environment (and, where said, the file system) again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kestrun {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "dev.kestrun.desktop";

// An environment variable, or nullopt when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// HOME, else the password database's home folder, else the empty path.
fs::path home_dir();

// KESTRUN_CONFIG_DIR, else ".kestrun" (or the legacy ".brel-app" while
// ~/.kestrun is not a directory and ~/.brel-app exists).
fs::path config_dir_name();
// home joined with config_dir_name(); not created.
fs::path config_dir();
// KESTRUN_AGENT_DIR unchanged, else <config_dir>/agent; not created.
fs::path agent_dir();
// NOX_CONFIG_DIR (relative under home) or ~/.brel; none when it names config_dir.
std::optional<fs::path> brel_config_dir();
// <config_dir>/chat, created with its parents.
Result<fs::path> chat_dir();
// The per-user application-data folder: $XDG_DATA_HOME (absolute) or
// ~/.local/share, joined with the application identifier.
Result<fs::path> app_data_dir();
// KESTRUN_STATE_DIR/state.json, else <app data>[/<profile>]/state.json.
Result<fs::path> app_state_file();
// The state folder of window.json and the logs: KESTRUN_STATE_DIR, else the
// application-data folder (never a profile sub-folder).
Result<fs::path> state_dir();
// The profile name derived from KESTRUN_CONFIG_DIR (empty: none).
std::string state_profile_name();

}  // namespace kestrun
