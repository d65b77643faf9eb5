// The interface's own state document, stored whole and never parsed here:
// state.json at app_state_file().
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::documents::state {

// Command app_state_save(json): replaces the file with the text; null.
CmdResult<void> app_state_save(const std::string& json);

// Command app_state_load(): the file's text, or null when there is none.
CmdResult<nlohmann::json> app_state_load();

}  // namespace kestrun::documents::state
