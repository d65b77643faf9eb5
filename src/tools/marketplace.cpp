/*
 * Installs an agent plugin from a marketplace clone that must stand at a pinned commit.
 * install_plugin registers the marketplace if it is not there yet, has check_clone compare the
 * clone's commit and catalogue with the manifest, and only then runs the agent's install command.
 * When the check or the install fails, a marketplace registered by the same call is removed again.
 * The commit is read straight from the files under .git, without running git.
 */
#include "src/tools/marketplace.hpp"

#include <vector>

#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/text/ascii.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/agent/processes.hpp"
#include "src/tools/plugins.hpp"
#include "src/tools/registry.hpp"

namespace kestrun::tools {

namespace {

// A file that cannot be read and one that is not UTF-8 look the same to the callers: no value.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// "." and plain names only: no root, no "..".
bool is_local_source(std::string_view source) {
  if (!source.empty() && source.front() == '/') return false;
  std::size_t start = 0;
  // "<=" lets an empty last piece be looked at too, and the loop still ends: for "a/b", of size 3,
  // start goes 0, 2, 4. Only a whole component ".." is refused, so "a..b" passes.
  while (start <= source.size()) {
    std::size_t end = source.find('/', start);
    if (end == std::string_view::npos) end = source.size();
    if (source.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The checks between registering the marketplace and installing the plugin.
Result<void> check_clone(const fs::path& config_dir, const ToolManifest& manifest,
                         const PluginKind& plugin) {
  // Looked up afresh, since the caller's own lookup was made before the marketplace may have been
  // added.
  auto found = find_marketplace(config_dir, plugin);
  if (!found || !is_folder(found->clone))
    return fail(manifest.name + ": não achei o clone para conferir o commit; instalação desfeita");
  const fs::path& clone = found->clone;
  auto commit = clone_commit(clone);
  if (!commit)
    return fail(manifest.name + ": não consegui ler o commit do clone; instalação desfeita");
  // Hexadecimal digits may come in either case, so ABC1 and abc1 are the same commit.
  if (!equals_ignoring_ascii_case(*commit, plugin.commit))
    return fail(manifest.name + ": o clone está em " + *commit + ", o manifesto fixa " +
                plugin.commit);

  const std::string& market = plugin.marketplace;
  auto catalog = read_clone_catalog(clone);
  if (!catalog) return fail(market + ": marketplace.json ausente no clone");
  // The part before "@": mcps@quorvalinth-brel-plugins gives mcps, the name to look for in the
  // catalogue.
  const std::string plugin_name = plugin.spec.substr(0, plugin.spec.find('@'));
  const CatalogPlugin* entry = nullptr;
  for (const auto& p : catalog->plugins) {
    if (p.name == plugin_name) {
      entry = &p;
      break;
    }
  }
  if (!entry) return fail(market + ": o catálogo do clone não lista " + plugin_name);
  if (!entry->source.is_string())
    return fail(market + ": " + plugin_name +
                " vem de uma origem remota no catálogo; só caminho local é aceito");
  const auto& source = entry->source.get_ref<const std::string&>();
  if (!is_local_source(source))
    return fail(market + ": origem inválida para " + plugin_name + " no catálogo");
  // A plugin root in the catalogue shifts the starting folder: with root "plugins" and source
  // "./x", the candidate is plugins/x inside the clone.
  fs::path base = clone;
  if (catalog->metadata && catalog->metadata->plugin_root)
    base = clone / *catalog->metadata->plugin_root;
  const fs::path candidate = source.empty() ? base : base / source;
  // is_local_source looked only at the source, not at the plugin root, so the joined path is
  // compared with the clone once both are canonicalised.
  if (!path_is_within(canonicalize_lenient(candidate), canonicalize_lenient(clone)) ||
      !is_folder(candidate))
    return fail(market + ": " + plugin_name + " está fora do clone");
  return Ok{};
}

}  // namespace

// A detached HEAD holds the commit itself. Otherwise HEAD names a reference: "ref:
// refs/heads/main" leads to .git/refs/heads/main and, without that file, to the matching line of
// packed-refs.
std::optional<std::string> clone_commit(const fs::path& clone) {
  const std::string git = (clone / ".git").string();
  auto head = read_text(git + "/HEAD");
  if (!head) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(*head);
  if (!trimmed.starts_with("ref: ")) return std::string(trimmed);
  const std::string_view reference = trimmed.substr(5);
  // The reference is joined as text: ".." or a root would leave the folder.
  if (reference.find("..") != std::string_view::npos || reference.starts_with('/'))
    return std::nullopt;
  // The loose file goes first because git writes updates there, while packed-refs may still hold
  // an older commit for the same reference.
  if (auto loose = read_text(git + "/" + std::string(reference)))
    return std::string(trim_unicode_space(*loose));
  auto packed = read_text(git + "/packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    // Entries read "<commit> <reference>". Peeled lines, which begin with "^", have no space and
    // are passed over; the header line has one but matches no reference.
    if (space == std::string_view::npos) continue;
    if (trim_unicode_space(line.substr(space + 1)) == reference)
      return std::string(line.substr(0, space));
  }
  return std::nullopt;
}

std::optional<CatalogFile> read_clone_catalog(const fs::path& clone) {
  // The first candidate that can be both read and parsed wins, so a broken catalogue does not hide
  // a good one further on.
  for (const char* candidate : kCatalogPaths) {
    auto bytes = read_whole_file(clone / candidate);
    if (!bytes) continue;
    if (auto catalog = parse_catalog(*bytes)) return std::move(*catalog);
  }
  return std::nullopt;
}

Result<Entry> install_plugin(const fs::path& config_dir, const ToolManifest& manifest, bool force) {
  // plugin() is null for the other kinds, so this may only be called with a plugin row.
  const PluginKind& plugin = *manifest.plugin();
  // A blank pin can match no clone: refuse before the agent clones anything,
  // as downloads without pins refuse before any connection.
  if (trim_unicode_space(plugin.commit).empty())
    return fail(manifest.name + " não tem commit fixado; nada foi clonado");
  auto program = agent::find_brel_binary();
  if (!program) return fail("motor brel não encontrado");

  std::optional<std::string> existing;
  if (auto found = find_marketplace(config_dir, plugin)) existing = found->name;
  bool added = false;
  if (!existing) {
    if (auto ran = run_brel_command(*program, {"plugin", "marketplace", "add", plugin.repository});
        !ran)
      return fail(std::move(ran).error());
    added = true;
  }

  auto installed = check_clone(config_dir, manifest, plugin);
  if (installed) {
    std::vector<std::string> args{"plugin", "install"};
    if (force) args.push_back("--force");
    args.push_back(plugin.spec);
    installed = run_brel_command(*program, args);
  }
  if (!installed) {
    // Only a marketplace this install registered is taken away again; the
    // first error is the one reported.
    if (added)
      (void)run_brel_command(*program, {"plugin", "marketplace", "remove", plugin.marketplace});
    return fail(std::move(installed).error());
  }

  Entry entry;
  entry.id = manifest.id;
  entry.version = manifest.version;
  entry.installed_at = now_rfc3339();
  entry.plugins = {plugin.spec};
  // The entry claims the marketplace if this call added it or it was found under the expected
  // name. One found under another name is left out.
  if (added || existing == plugin.marketplace) entry.marketplaces = {plugin.marketplace};
  return entry;
}

}  // namespace kestrun::tools
