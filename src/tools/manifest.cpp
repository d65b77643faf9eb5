/*
 * Builds the table of offered tools from settings shared by the whole process. tool_manifests
 * copies the settings under a mutex and makes fresh rows from the copy, and find_tool picks one
 * row by id. ScopedToolSettings swaps the shared settings and puts the earlier ones back when it
 * is destroyed. The plugin rows and the catalogue checks use the same constants, so they agree on
 * the names.
 */
#include "src/tools/manifest.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "src/tools/extension.hpp"

namespace kestrun::tools {

namespace {

// settings_slot() gives out a bare reference, so its callers must hold this mutex for as long as
// they use it.
std::mutex g_settings_mutex;

// Built on first use, so it does not depend on the order in which globals are initialised.
ToolSettings& settings_slot() {
  static ToolSettings slot = ToolSettings::builtin();
  return slot;
}

// The part of a specification after "@" is its marketplace name. The two are used separately
// during an install, so change them together.
constexpr const char* kPonytailSpec = "ponytail@ponytail";
constexpr const char* kPonytailMarketplace = "ponytail";
constexpr const char* kBrelPluginsSpec = "mcps@quorvalinth-brel-plugins";
constexpr const char* kBrelPluginsMarketplace = "quorvalinth-brel-plugins";

}  // namespace

ToolSettings ToolSettings::builtin() {
  ToolSettings s;
  // Sizes, digests and commits are published with each release; until they
  // are filled in here nothing can match them, so nothing unverified is
  // installed.
  s.rtk.source = "https://github.com/rtk-oss/rtk";
  // The values follow the member order of ReleaseAsset: address, digest, file, size, archive kind.
  // The first three are all strings, so swapping them would still compile.
  s.rtk.linux = {
      s.rtk.source + "/releases/download/v1.1.0/rtk-oss-x86_64-unknown-linux-musl.tar.gz", "",
      "rtk", 0, ArchiveKind::TarGz};
  s.rtk.windows = {s.rtk.source + "/releases/download/v1.1.0/rtk-oss-x86_64-pc-windows-msvc.zip",
                   "", "rtk.exe", 0, ArchiveKind::Zip};
  s.graft.source = "https://github.com/graft-memory/graft";
  s.graft.linux = {s.graft.source + "/releases/download/v0.3.1/graft-linux-x86_64.tar.gz", "",
                   "graft", 0, ArchiveKind::TarGz};
  s.graft.windows = {s.graft.source + "/releases/download/v0.3.1/graft-windows-x86_64.zip", "",
                     "graft.exe", 0, ArchiveKind::Zip};
  s.graft_model = {"https://huggingface.co/graft-memory/bge-m3-gguf/resolve/main/bge-m3-Q8_0.gguf",
                   "", "bge-m3.gguf", 0};
  s.ponytail.source = "https://github.com/ponytail-dev/ponytail";
  s.ponytail.repository = "ponytail-dev/ponytail";
  s.ponytail.commit = "";
  s.brel_plugins.source = "https://github.com/quorvalinth/brel-plugins";
  s.brel_plugins.repository = "quorvalinth/brel-plugins";
  s.brel_plugins.commit = "";
  return s;
}

ToolSettings tool_settings() {
  std::lock_guard lock(g_settings_mutex);
  return settings_slot();
}

ScopedToolSettings::ScopedToolSettings(ToolSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  // Each scope restores what it found, so nested scopes must end in the reverse order of their
  // creation.
  previous_ = std::exchange(settings_slot(), std::move(settings));
}

ScopedToolSettings::~ScopedToolSettings() {
  std::lock_guard lock(g_settings_mutex);
  settings_slot() = std::move(previous_);
}

std::vector<ToolManifest> tool_manifests() {
  // One copy serves all the rows, so a change of settings meanwhile cannot mix two sets in one
  // table.
  const ToolSettings s = tool_settings();
  std::vector<ToolManifest> rows;
  // The version of a program row is also part of its release address in builtin(), such as 1.1.0
  // in v1.1.0; a new release has to change both.
  rows.push_back(ToolManifest{
      "rtk", "RTK",
      "Reescreve os comandos de shell pelo RTK, que compacta a saída de listagens e buscas (o "
      "motor já resume a saída sozinho; o ganho varia por comando).",
      "Apache-2.0", s.rtk.source, "1.1.0", BinaryKind{s.rtk.linux, s.rtk.windows},
      ToolExtension{"rtk.ts", "__KESTRUN_RTK__", std::string(kRtkExtensionText)}});
  rows.push_back(ToolManifest{
      "ponytail", "Ponytail",
      "Modo de desenvolvimento \"menor mudança possível\": respostas curtas e a solução mais "
      "simples.",
      "MIT", s.ponytail.source, "5.3.3",
      PluginKind{s.ponytail.repository, kPonytailMarketplace, kPonytailSpec, s.ponytail.commit,
                 false},
      std::nullopt});
  rows.push_back(ToolManifest{
      "graft", "graft",
      "Memória de grafo entre conversas. O app baixa o graft e o modelo de embeddings e os "
      "instala só para ele; uma cópia que já exista em ~/.graft é apenas ligada.",
      "Apache-2.0", s.graft.source, "0.3.1",
      BinaryWithModelKind{s.graft_model, s.graft.linux, s.graft.windows},
      ToolExtension{"graft-hooks.ts", "__KESTRUN_GRAFT__", std::string(kGraftExtensionText)}});
  rows.push_back(ToolManifest{"brel-plugins", "brel-plugins (mcps)",
                              "Plugin da comunidade: liga e desliga servidores MCP por sessão.",
                              "MIT", s.brel_plugins.source, "1.1.0",
                              PluginKind{s.brel_plugins.repository, kBrelPluginsMarketplace,
                                         kBrelPluginsSpec, s.brel_plugins.commit, true},
                              std::nullopt});
  return rows;
}

Result<ToolManifest> find_tool(std::string_view id) {
  // The loop keeps the temporary table alive and nothing else refers to it, so the row can be
  // moved out.
  for (auto& row : tool_manifests())
    if (row.id == id) return std::move(row);
  return fail("ferramenta desconhecida: " + std::string(id));
}

// Checks against the constants and not the settings in force, so replaced settings do not change
// which names are accepted.
bool is_catalogue_plugin(std::string_view spec) {
  return spec == kPonytailSpec || spec == kBrelPluginsSpec;
}

bool is_catalogue_marketplace(std::string_view name) {
  return name == kPonytailMarketplace || name == kBrelPluginsMarketplace;
}

}  // namespace kestrun::tools
