// The built-in table of the four tools the application offers, and the
// settings behind its addresses, pins and repositories. The compiled-in
// settings are the product's; tests replace them with ScopedToolSettings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kestrun::tools {

enum class ArchiveKind { TarGz, Zip };

struct ReleaseAsset {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string file;    // the program's name inside the archive
  std::uint64_t size = 0;
  ArchiveKind archive = ArchiveKind::TarGz;
};

struct ModelAsset {
  std::string url;
  std::string sha256;
  std::string file;  // the name it is stored under
  std::uint64_t size = 0;
};

struct ToolExtension {
  std::string file;
  std::string marker;
  std::string text;
};

struct BinaryKind {
  ReleaseAsset linux;
  ReleaseAsset windows;
};

struct BinaryWithModelKind {
  ModelAsset model;
  ReleaseAsset linux;
  ReleaseAsset windows;
};

struct PluginKind {
  std::string repository;  // owner/name on the code-hosting site
  std::string marketplace;
  std::string spec;    // plugin@marketplace
  std::string commit;  // the pinned commit, 40 hexadecimal digits
  bool third_party = false;
};

using ToolKind = std::variant<BinaryKind, BinaryWithModelKind, PluginKind>;

struct ToolManifest {
  std::string id;
  std::string name;
  std::string purpose;
  std::string license;
  std::string source;
  std::string version;
  ToolKind kind;
  std::optional<ToolExtension> extension;

  const PluginKind* plugin() const { return std::get_if<PluginKind>(&kind); }
  bool is_graft() const { return std::holds_alternative<BinaryWithModelKind>(kind); }
};

// What the table takes from the build: addresses, pins, repositories,
// commits, and the agent program's time limit for plugin commands.
struct ToolSettings {
  struct Program {
    std::string source;
    ReleaseAsset linux;
    ReleaseAsset windows;
  };
  struct Plugin {
    std::string source;
    std::string repository;
    std::string commit;
  };
  Program rtk;
  Program graft;
  ModelAsset graft_model;
  Plugin ponytail;
  Plugin brel_plugins;
  std::chrono::milliseconds brel_command_limit{std::chrono::seconds(300)};

  static ToolSettings builtin();
};

// A copy of the settings in force.
ToolSettings tool_settings();

// Tests only: puts `settings` in force until the object goes away.
class ScopedToolSettings {
 public:
  explicit ScopedToolSettings(ToolSettings settings);
  ~ScopedToolSettings();
  ScopedToolSettings(const ScopedToolSettings&) = delete;
  ScopedToolSettings& operator=(const ScopedToolSettings&) = delete;

 private:
  ToolSettings previous_;
};

// The four rows in their fixed order, built from the settings in force.
std::vector<ToolManifest> tool_manifests();

// The row with exactly this id; else "ferramenta desconhecida: {id}".
Result<ToolManifest> find_tool(std::string_view id);

// The plugin specifications and marketplace names that a registry entry may
// name: those of the Plugin rows.
bool is_catalogue_plugin(std::string_view spec);
bool is_catalogue_marketplace(std::string_view name);

}  // namespace kestrun::tools
