// Installing an offered tool: the pinned release archive of a program tool
// (with graft, its skills, model and configuration), the agent extension
// that calls it, or an agent plugin through the agent program; then the
// tool's entry in tools.json listing every file written, so that removal can
// undo it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "src/tools/records.hpp"
#include "src/tools/status.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

// The record of a file written under config_dir: its path relative to
// config_dir ("/" as separator) and the SHA-256 of its bytes as read back.
// Fails with "falha ao ler {path}: {error}", or "{path} fora de {config_dir}"
// for a file outside config_dir.
Result<TrackedFile> tracked_file_of(const fs::path& config_dir, const fs::path& path);

// Removes each file (never a folder), ignoring errors.
void remove_files(const std::vector<fs::path>& paths);

// Installs tool `id` and gives its status afterwards (needsRestart set for a
// program tool). `home` is absent when the home folder is not known.
Result<ToolStatus> install_tool(const fs::path& config_dir, const fs::path& agent_dir,
                                const std::optional<fs::path>& home, const std::string& id);

// Command tools_install.
CmdResult<nlohmann::ordered_json> tools_install(const std::string& id);

}  // namespace kestrun::tools
