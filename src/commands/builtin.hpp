// Bodies that belong to the command interface itself.
#pragma once

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::commands {

// brel_paths: {home, agentDir, sessionsDir, configYml, userMcpJson,
// appDataDir, chatRoot}, in this order. Creates the chat folder.
CmdResult<nlohmann::ordered_json> brel_paths();

}  // namespace kestrun::commands
