#include "src/setup/import_apply.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "src/setup/import_merge.hpp"
#include "src/setup/session_copy.hpp"

namespace kestrun::setup {

namespace {

constexpr std::array<const char*, 3> kChoiceLists = {"chats", "mcps", "files"};

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + strict_json::describe(found, strict_json::FloatText::shortest) +
         ", expected " + std::string(expected);
}

Result<std::vector<std::string>, std::string> decode_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return fail(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), ::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

bool is_plain_name(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

// The session file a chat id names: a scan record by id or path text, else
// the id as the path of a regular file inside the brel folder.
std::optional<fs::path> find_chat_source(const ImportDirs& dirs, const ImportScan& scan,
                                         const std::string& id) {
  for (const ImportChat& chat : scan.chats) {
    if (chat.id == id || chat.path == id) return fs::path(chat.path);
  }
  // A NUL byte would cut the name short at the system call.
  if (id.find('\0') != std::string::npos) return std::nullopt;
  auto file = resolved(fs::path(id));
  auto brel = resolved(dirs.brel_dir);
  if (!file || !brel || !path_is_within(*file, *brel) || !is_plain_file(fs::path(id))) {
    return std::nullopt;
  }
  return fs::path(id);
}

bool newer_than(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

Result<void, std::string> import_chat(const ImportDirs& dirs, const ImportScan& scan,
                                      const std::string& id) {
  auto source = find_chat_source(dirs, scan, id);
  if (!source) return fail("chat não encontrado");
  const fs::path file_name = source->filename();
  if (!is_plain_name(file_name)) return fail("caminho de sessão sem nome");
  const fs::path folder_name = source->parent_path().filename();
  if (!is_plain_name(folder_name)) return fail("caminho de sessão sem pasta");

  const fs::path folder = dirs.agent_dir / "sessions" / folder_name;
  const fs::path copy = folder / file_name;
  struct stat existing {};
  if (::stat(copy.c_str(), &existing) == 0) {
    struct stat original {};
    if (::stat(source->c_str(), &original) == 0 && newer_than(original, existing)) {
      return fail("já importada; existe uma versão no app");
    }
    return fail("já importada; a cópia do app é mais recente");
  }
  if (int err = make_dirs(folder)) return fail(path_error(folder, err));
  if (int err = copy_file_bytes(*source, copy, false)) return fail(path_error(copy, err));
  return copy_session_companions(dirs.brel_dir / "agent", dirs.agent_dir, *source, copy);
}

Result<void, std::string> import_item(const ImportDirs& dirs, const ImportScan& scan,
                                      const std::string& id) {
  const ImportItem* item = nullptr;
  for (const ImportItem& candidate : scan.files) {
    if (candidate.id == id) {
      item = &candidate;
      break;
    }
  }
  if (!item) return fail("item não encontrado na pasta do Windows");
  const fs::path source = dirs.brel_dir / item->relative;
  const fs::path destination = app_path_for(dirs, item->relative);
  if (item->kind == "model") return link_or_copy_tree(source, destination);
  if (auto copied = copy_tree(source, destination); !copied) return copied;
  if (item->kind == "plugin") return register_imported_plugin(dirs, item->id);
  return {};
}

void record(ImportReport& report, const std::string& id, const Result<void, std::string>& outcome) {
  if (outcome) {
    report.done.push_back(id);
  } else {
    report.failed.push_back({id, outcome.error()});
  }
}

}  // namespace

Result<ImportFilesChoice, std::string> decode_import_choice(const nlohmann::json& value) {
  std::array<std::vector<std::string>, 3> lists;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kChoiceLists.size(); ++i) {
      auto member = value.find(kChoiceLists[i]);
      if (member == value.end()) continue;
      auto list = decode_list(*member);
      if (!list) return fail(std::move(list).error());
      lists[i] = std::move(*list);
    }
  } else if (value.is_array()) {
    if (value.size() > kChoiceLists.size()) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct ImportFilesChoice with 3 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto list = decode_list(value[i]);
      if (!list) return fail(std::move(list).error());
      lists[i] = std::move(*list);
    }
  } else {
    return fail(invalid_type(value, "struct ImportFilesChoice"));
  }
  return ImportFilesChoice{std::move(lists[0]), std::move(lists[1]), std::move(lists[2])};
}

Result<ImportFilesChoice, std::string> decode_import_choice_text(std::string_view text) {
  strict_json::Options options;
  options.wire = false;
  options.refuse_repeated = {{{}, {"chats", "mcps", "files"}}};
  auto parsed = strict_json::parse(text, options);
  if (!parsed) return fail(std::move(parsed).error());
  return decode_import_choice(parsed->value);
}

ImportReport import_chosen(const ImportDirs& dirs, const ImportFilesChoice& choice) {
  const ImportScan scan = scan_brel_folder(dirs);
  ImportReport report;
  for (const std::string& id : choice.chats) record(report, id, import_chat(dirs, scan, id));
  for (const std::string& name : choice.mcps) record(report, name, import_mcp_server(dirs, name));
  for (const std::string& id : choice.files) record(report, id, import_item(dirs, scan, id));
  return report;
}

nlohmann::ordered_json to_json(const ImportReport& report) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["done"] = report.done;
  ordered_json& failed = out["failed"] = ordered_json::array();
  for (const ImportFailure& f : report.failed) {
    failed.push_back({{"id", f.id}, {"error", f.error}});
  }
  return out;
}

CmdResult<nlohmann::ordered_json> import_files(const ImportFilesChoice& choice) {
  auto dirs = ImportDirs::current();
  if (!dirs) return fail(CommandError("brel do Windows não encontrado"));
  return to_json(import_chosen(*dirs, choice));
}

}  // namespace kestrun::setup
