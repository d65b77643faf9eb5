// The tools' records and the one strict reader behind them: tools.json (ours),
// the agent's marketplaces.json and a marketplace's catalogue. A record is an
// object (listed keys read, others ignored, a listed key given twice refused)
// or an array of its values in field order; exactly one JSON value per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::tools {

// One file an installation wrote, relative to config_dir.
struct TrackedFile {
  std::string path;
  std::string sha256;
  bool operator==(const TrackedFile&) const = default;
};

// One tool the application installed or adopted.
struct Entry {
  std::string id;
  std::string version;
  std::string installed_at;
  std::vector<TrackedFile> files;
  std::vector<std::string> plugins;
  std::vector<std::string> marketplaces;
  bool operator==(const Entry&) const = default;
};

// The content of <config_dir>/tools.json.
struct Registry {
  std::uint32_t version = 1;
  std::vector<Entry> tools;
  bool operator==(const Registry&) const = default;
};

struct MarketplaceRecord {
  std::string name;
  std::string source_uri;
};

// The agent's <config_dir>/marketplaces.json, as far as we read it.
struct MarketplacesFile {
  std::vector<MarketplaceRecord> marketplaces;
};

struct CatalogPlugin {
  std::string name;
  nlohmann::json source;
};

struct CatalogMetadata {
  std::optional<std::string> plugin_root;
};

// A marketplace clone's catalogue (marketplace.json).
struct CatalogFile {
  std::vector<CatalogPlugin> plugins;
  std::optional<CatalogMetadata> metadata;
};

// Errors are the reader's text ("missing field `version`", "duplicate field
// `id`", "invalid type: map, expected struct Registry", ...).
Result<Registry> parse_registry(std::string_view text);
Result<MarketplacesFile> parse_marketplaces(std::string_view text);
Result<CatalogFile> parse_catalog(std::string_view text);

// tools.json's text: two-space indentation, one member or element a line,
// empty lists of an entry left out, no final newline.
std::string serialize_registry(const Registry& registry);

}  // namespace kestrun::tools
