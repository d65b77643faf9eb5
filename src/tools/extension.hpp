// The agent extension of a program tool: our TypeScript text with the
// program's absolute path written in, placed in the agent's extensions folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "src/tools/manifest.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

// The texts as built into the program (from src/tools/extensions/).
extern const std::string_view kRtkExtensionText;
extern const std::string_view kGraftExtensionText;

// `text` with every double-quoted `marker` replaced by `program` as a JSON
// string; a marker standing without quotes is left as it is. Fails when the
// path is not UTF-8.
Result<std::string> extension_text(const ToolExtension& extension, const fs::path& program);

// Publishes the extension to <agent_dir>/extensions/<file> and gives that path.
Result<fs::path> write_extension(const fs::path& agent_dir, const ToolExtension& extension,
                                 const fs::path& program);

}  // namespace kestrun::tools
