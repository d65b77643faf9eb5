// Installing an agent plugin from its marketplace, only from a clone at the
// pinned commit whose catalogue lists the plugin with a folder inside the
// clone as its source. A marketplace this install registered is unregistered
// again when the install fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "src/tools/manifest.hpp"
#include "src/tools/records.hpp"

namespace kestrun::tools {

namespace fs = std::filesystem;

// The commit a clone's HEAD points at, read from its .git files (a detached
// HEAD, a loose reference or packed-refs); none when unreadable, or when the
// reference holds ".." or is absolute.
std::optional<std::string> clone_commit(const fs::path& clone);

// Catalogue candidates, in order, relative to the clone.
inline constexpr const char* kCatalogPaths[] = {".brel-plugin/marketplace.json",
                                                ".claude-plugin/marketplace.json"};

// The first catalogue candidate of the clone that reads and parses.
std::optional<CatalogFile> read_clone_catalog(const fs::path& clone);

// Installs the Plugin row's spec through the agent program (with --force when
// `force`) and gives the registry entry to record.
Result<Entry> install_plugin(const fs::path& config_dir, const ToolManifest& manifest, bool force);

}  // namespace kestrun::tools
