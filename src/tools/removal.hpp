// Removing an offered tool: only files the application wrote and that are
// still as it wrote them, the agent's plugin records through its own
// commands, then the tool's entry in tools.json.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "src/tools/status.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

// Serialises installations and removals (held for the whole of each).
std::mutex& tools_lock();

// Removes tool `id` under config_dir and gives its status afterwards.
Result<ToolStatus> uninstall_tool(const fs::path& config_dir, const std::optional<fs::path>& home,
                                  const std::string& id);

// Command tools_uninstall.
CmdResult<nlohmann::ordered_json> tools_uninstall(const std::string& id);

}  // namespace kestrun::tools
