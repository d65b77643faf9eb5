/*
 * Registers an imported plugin in the application's installed_plugins.json and repairs install
 * paths written on another system. The source record has its local brel paths rewritten first,
 * then each remaining install path is matched by its pieces, and the merged registry is written
 * last.
 */
#include <sys/stat.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/files/paths.hpp"
#include "core/text/utf8.hpp"
#include "src/setup/import_merge.hpp"
#include "src/setup/import_scan.hpp"

namespace kestrun::setup {

namespace {

constexpr std::string_view kPluginIdPrefix = "plugin:";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

void repair_install_paths(nlohmann::json& records, const fs::path& config_dir) {
  if (!records.is_array()) return;
  for (auto& record : records) {
    if (!record.is_object()) continue;
    auto path = record.find("installPath");
    if (path == record.end() || !path->is_string()) continue;
    *path = repair_install_path(path->get<std::string>(), config_dir);
  }
}

}  // namespace

std::string repair_install_path(const std::string& text, const fs::path& config_dir) {
  if (text.starts_with('/') && is_folder(fs::path(text))) return text;
  std::vector<std::string_view> pieces = split_pieces(text);
  // The piece count stands for "no pair found".
  std::size_t pair = pieces.size();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].starts_with(".brel") && equals_ignoring_ascii_case(pieces[i + 1], "plugins")) {
      pair = i;
      break;
    }
  }
  // At least one piece must follow the pair, so a path ending at the plugins folder itself stays
  // unchanged.
  if (pair == pieces.size() || pair + 2 >= pieces.size()) return text;
  fs::path repaired = config_dir / "plugins";
  for (std::size_t i = pair + 2; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Such a piece could lead out of config_dir/plugins or carry a drive letter, so the whole text
    // is returned unchanged.
    if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) return text;
    repaired /= fs::path(std::string(piece));
  }
  if (!exists_following(repaired)) return text;
  return utf8_lossy(repaired.native());
}

Result<void, std::string> register_imported_plugin(const ImportDirs& dirs, const std::string& id) {
  std::string spec = id.starts_with(kPluginIdPrefix) ? id.substr(kPluginIdPrefix.size()) : id;

  nlohmann::json source = read_json_or_null(dirs.brel_dir / "plugins" / "installed_plugins.json");
  const nlohmann::json* record = find_in_table(source, "plugins", spec);
  if (!record) return fail("plugin não registrado no Windows");

  nlohmann::json value = rewrite_brel_paths(*record, dirs);
  // Runs after the rewrite: a path that already names an existing absolute folder is left alone,
  // and the others are searched for the pair.
  repair_install_paths(value, dirs.config_dir);

  const fs::path destination = dirs.config_dir / "plugins" / "installed_plugins.json";
  // Used only when the registry does not exist yet; an existing one keeps its own members.
  nlohmann::json fresh = nlohmann::json::object();
  fresh["version"] = 2;
  fresh["plugins"] = nlohmann::json::object();
  auto merged = merge_into_table(destination, std::move(fresh), "plugins", spec, std::move(value));
  if (!merged) return fail(std::move(merged).error());
  nlohmann::json& document = *merged;
  return write_json_pretty(destination, document);
}

}  // namespace kestrun::setup
