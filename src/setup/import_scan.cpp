/*
 * Lists what the brel folder offers for import (chats, MCP servers and files) and marks what the
 * application already has. Each list is built by its own scan, and import_scan turns the three
 * into one ordered JSON value. Sources that cannot be read or have the wrong shape count as empty,
 * so one bad file does not stop the scan. The JSON lookups and the merge helpers below also serve
 * the imports themselves, where an unreadable destination is an error instead, because it would be
 * overwritten.
 */
#include "src/setup/import_scan.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"
#include "src/sessions/sessions.hpp"

namespace kestrun::setup {

namespace {

// Settings files are small and shallow; a deeper document is refused rather
// than walked by the recursive rewrite and writer.
constexpr int kJsonDepthLimit = 256;

// Kept in lower case, since names are lowered before they are compared.
constexpr std::array<std::string_view, 5> kSpeechWords = {"parakeet", "sherpa", "nemotron",
                                                          "whisper", "stt"};

std::string text_of(const fs::path& p) {
  return utf8_lossy(p.native());
}

// Follows links, so a link whose target is gone counts as missing.
bool stat_follow(const fs::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0;
}

// Entry names of a folder in listing order, "." and ".." left out.
std::vector<std::string> read_names(DIR* dir) {
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// A folder that cannot be opened gives an empty list, so callers need no test for a missing one.
std::vector<std::string> read_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  return read_names(dir);
}

// The subagent files lie in a folder named like the session file without its extension: for
// "s/abc.jsonl" the entries of "s/abc" are counted. No such folder means 0.
std::uint64_t count_subagents(const fs::path& session_file) {
  fs::path folder = session_file;
  folder.replace_extension();
  std::uint64_t count = 0;
  for (const std::string& name : read_names(folder)) {
    if (has_jsonl_extension(name)) ++count;
  }
  return count;
}

// Matches a word anywhere in the name, ignoring ASCII case: "Whisper-Small" is lowered to
// "whisper-small" and contains "whisper".
bool is_speech_model_name(std::string_view name) {
  std::string lower = utf8_lossy(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kSpeechWords.begin(), kSpeechWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The result points into `object`, so it is valid only while that value lives and is not changed.
// Null covers both a missing member and a value that is not an object.
const nlohmann::json* member_of(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* m = member_of(object, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The launch line's texts: `command` when a string, then the string elements
// of `args`.
std::vector<std::string> launch_texts(const nlohmann::json& entry) {
  std::vector<std::string> texts;
  if (const std::string* command = string_member(entry, "command")) texts.push_back(*command);
  if (const nlohmann::json* args = member_of(entry, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) texts.push_back(a.get<std::string>());
    }
  }
  return texts;
}

// An explicit `type` wins. Otherwise the mere presence of `command` means stdio, whatever its
// value's type, and everything else is taken as http.
std::string server_transport(const nlohmann::json& entry) {
  if (const std::string* type = string_member(entry, "type")) return *type;
  if (member_of(entry, "command")) return "stdio";
  return "http";
}

// The text shown for a server: its `url` when there is one, else the launch line joined by spaces.
// Command "node" with args ["a.js", 3, "-v"] gives "node a.js -v", as elements that are not
// strings are skipped.
std::string server_target(const nlohmann::json& entry) {
  if (!entry.is_object()) return "";
  if (const std::string* url = string_member(entry, "url")) return *url;
  const std::string* command = string_member(entry, "command");
  std::string target = command ? *command : std::string();
  if (const nlohmann::json* args = member_of(entry, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (!a.is_string()) continue;
      target += ' ';
      target += a.get_ref<const std::string&>();
    }
  }
  return target;
}

std::vector<std::string> disabled_names(const nlohmann::json& document) {
  std::vector<std::string> names;
  const nlohmann::json* list = member_of(document, "disabledServers");
  if (!list || !list->is_array()) return names;
  for (const auto& element : *list) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

// Collects the ids of the application's own sessions first, then marks each chat of the brel
// folder whose id is among them as imported.
std::vector<ImportChat> scan_chats(const ImportDirs& dirs) {
  using sessions::SessionSource;
  fs::path own_sessions =
      dirs.agent_dir.empty() ? fs::path("sessions") : dirs.agent_dir / "sessions";
  std::unordered_set<std::string> known;
  for (auto& s : sessions::read_session_summary(own_sessions, SessionSource::App)) {
    known.insert(std::move(s.id));
  }

  std::vector<ImportChat> chats;
  for (auto& s : sessions::read_session_summary(dirs.brel_dir / "agent" / "sessions",
                                                SessionSource::Windows)) {
    ImportChat chat;
    // The path and id are read here before the lines below move them out of the summary.
    chat.subagents = count_subagents(fs::path(s.path));
    chat.imported = known.contains(s.id);
    chat.path = std::move(s.path);
    chat.id = std::move(s.id);
    chat.title = std::move(s.title);
    chat.cwd = std::move(s.cwd);
    chat.updated_at = s.updated_at;
    chat.size_bytes = s.size_bytes;
    chats.push_back(std::move(chat));
  }
  // Newest first; chats with equal times keep the order in which they were read.
  std::stable_sort(chats.begin(), chats.end(), [](const ImportChat& a, const ImportChat& b) {
    return a.updated_at > b.updated_at;
  });
  return chats;
}

std::vector<ImportMcp> scan_mcps(const ImportDirs& dirs) {
  nlohmann::json source = read_json_or_null(dirs.brel_dir / "agent" / "mcp.json");
  nlohmann::json own = read_json_or_null(dirs.agent_dir.empty() ? fs::path("mcp.json")
                                                                : dirs.agent_dir / "mcp.json");
  std::vector<std::string> disabled = disabled_names(source);
  const nlohmann::json* own_servers = member_of(own, "mcpServers");
  // A table of the wrong shape holds no servers, so every server is then shown as not existing.
  if (own_servers && !own_servers->is_object()) own_servers = nullptr;

  std::vector<ImportMcp> mcps;
  const nlohmann::json* servers = member_of(source, "mcpServers");
  if (!servers || !servers->is_object()) return mcps;
  // Object members come in ascending byte order of their names already.
  for (const auto& [name, entry] : servers->items()) {
    ImportMcp mcp;
    mcp.name = name;
    mcp.transport = server_transport(entry);
    mcp.target = server_target(entry);
    mcp.disabled = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    mcp.bundles = server_bundles(entry, dirs.brel_dir);
    mcp.exists = own_servers && own_servers->contains(name);
    mcps.push_back(std::move(mcp));
  }
  return mcps;
}

// Adds one item per registry key, described by the key's first record alone. Keys are skipped when
// that record is missing or not an object, when its install path is not strictly inside the brel
// folder, or when nothing exists at that path.
void scan_plugins(const ImportDirs& dirs, std::vector<ImportItem>& files) {
  nlohmann::json registry = read_json_or_null(dirs.brel_dir / "plugins" / "installed_plugins.json");
  const nlohmann::json* plugins = member_of(registry, "plugins");
  if (!plugins || !plugins->is_object()) return;
  for (const auto& [key, records] : plugins->items()) {
    if (!records.is_array() || records.empty() || !records.front().is_object()) continue;
    const nlohmann::json& first = records.front();
    const std::string* install_path = string_member(first, "installPath");
    if (!install_path) continue;
    auto relative = brel_relative_path(*install_path, dirs.brel_dir);
    if (!relative) continue;
    auto item = item_record(dirs, "plugin", *relative);
    if (!item) continue;
    // Replaces the path-based id and label of item_record by the registry key, the form
    // register_imported_plugin takes: it strips "plugin:" and looks up the rest.
    item->id = "plugin:" + key;
    item->label = key;
    if (const std::string* version = string_member(first, "version")) item->detail = *version;
    files.push_back(std::move(*item));
  }
}

std::vector<ImportItem> scan_items(const ImportDirs& dirs) {
  std::vector<ImportItem> files;
  // Paths that do not exist are dropped here, so the calls below can name places that may be
  // missing.
  auto add = [&](std::string_view kind, const fs::path& relative,
                 std::optional<std::string> detail = std::nullopt) {
    if (auto item = item_record(dirs, kind, relative)) {
      item->detail = std::move(detail);
      files.push_back(std::move(*item));
    }
  };
  add("instructions", "agent/AGENTS.md");
  add("models", "agent/models.yml");
  const fs::path agent = dirs.brel_dir / "agent";
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFolders = {
      {{"skill", "skills"}, {"agent", "agents"}, {"tool", "tools"}}};
  for (auto [kind, folder] : kFolders) {
    for (const std::string& name : list_entry_names(agent / folder)) {
      add(kind, fs::path("agent") / folder / name);
    }
  }

  auto speech = [](const std::string& name) -> std::optional<std::string> {
    if (is_speech_model_name(name)) return std::string("ditado/voz");
    return std::nullopt;
  };
  // Models lie two levels down, as <org>/<name>, and each such folder becomes one item.
  const fs::path tiny = fs::path("agent") / "cache" / "tiny-models";
  for (const std::string& org : list_subfolders(dirs.brel_dir / tiny)) {
    for (const std::string& name : list_subfolders(dirs.brel_dir / tiny / org)) {
      add("model", tiny / org / name, speech(name));
    }
  }
  for (const std::string& name : list_subfolders(agent / "predict")) {
    // Folders without "--" in their name are not offered as models.
    if (name.find("--") == std::string::npos) continue;
    add("model", fs::path("agent") / "predict" / name, speech(name));
  }

  scan_plugins(dirs, files);
  return files;
}

// The walk of tree_size: one open folder per level (opened relative to its
// parent, never through a link), the sub-folders of each level kept on the
// heap so that depth costs no stack.
class TreeWalk {
 public:
  // Returns the summed sizes in bytes, or 0 when the folder cannot be opened. The starting folder
  // may itself be a link and is followed; links below it are not. Call it once per object, since
  // the sum is not reset.
  std::uint64_t total(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return 0;
    enter(std::move(fd));
    while (!levels_.empty()) {
      // `level` and `name` must not be used after enter(), which appends to levels_ and may move
      // its elements.
      Level& level = levels_.back();
      // Popping a finished level also closes its folder, so only the folders on the current path
      // stay open.
      if (level.next == level.subfolders.size()) {
        levels_.pop_back();
        continue;
      }
      // The index advances before the descent, so a sub-folder is visited once, and one that
      // cannot be opened is passed over.
      const std::string& name = level.subfolders[level.next++];
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was listed.
      UniqueFd child(
          ::openat(level.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) enter(std::move(child));
    }
    return sum_;
  }

 private:
  struct Level {
    UniqueFd fd;
    std::vector<std::string> subfolders;
    std::size_t next = 0;
  };

  // Adds the sizes of a folder's entries and remembers its sub-folders.
  void enter(UniqueFd fd) {
    // closedir closes the descriptor it was given, while the level needs its own for fstatat and
    // the later openat calls, so the listing works on a duplicate. When the duplicate or the
    // listing fails, no level is added and the folder counts as 0.
    int listing = ::dup(fd.get());
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
      ::close(listing);
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    Level level{std::move(fd), {}, 0};
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // A link is measured as itself, not as its target, so a link to a folder is not entered and
      // cannot cause a loop. Entries that vanished meanwhile are skipped.
      if (::fstatat(level.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        level.subfolders.emplace_back(name);
      } else {
        // Only entries that are not folders count: a 10-byte file beside a folder holding a 5-byte
        // file gives 15.
        sum_ += static_cast<std::uint64_t>(st.st_size);
      }
    }
    levels_.push_back(std::move(level));
  }

  // The path from the starting folder down to the one being read, deepest last.
  std::vector<Level> levels_;
  std::uint64_t sum_ = 0;
};

}  // namespace

// Keeps a missing file apart from one that exists but cannot be read or parsed. read_merge_target
// depends on this: only a missing file may be replaced by a fresh document.
JsonFile read_json_file(const fs::path& path) {
  JsonFile file;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    file.state = bytes.error() == ENOENT ? JsonFile::State::Missing : JsonFile::State::Unreadable;
    file.error = bytes.error();
    return file;
  }
  if (!utf8_valid(*bytes)) {
    file.state = JsonFile::State::NotJson;
    return file;
  }
  strict_json::Options options;
  options.max_depth = kJsonDepthLimit;
  options.wire = false;
  auto parsed = strict_json::parse(*bytes, options);
  if (!parsed) {
    file.state = JsonFile::State::NotJson;
    return file;
  }
  file.state = JsonFile::State::Value;
  file.value = std::move(parsed->value);
  return file;
}

// For sources, where each failure means the same as "nothing there". A file about to be rewritten
// goes through read_merge_target instead, which reports the failure.
nlohmann::json read_json_or_null(const fs::path& path) {
  JsonFile file = read_json_file(path);
  return file.state == JsonFile::State::Value ? std::move(file.value) : nlohmann::json();
}

// Null when the document, the table or the key is missing or the first two are not objects. The
// result points into `document`, which must outlive it.
const nlohmann::json* find_in_table(const nlohmann::json& document, const char* table,
                                    const std::string& key) {
  if (!document.is_object()) return nullptr;
  auto members = document.find(table);
  if (members == document.end() || !members->is_object()) return nullptr;
  auto it = members->find(key);
  return it == members->end() ? nullptr : &*it;
}

// Success with an empty optional means the file does not exist and may be created. A file that is
// unreadable, not JSON, or JSON but no object (such as "[]") is a failure, so the caller stops
// before writing over it.
Result<std::optional<nlohmann::json>, std::string> read_merge_target(const fs::path& path) {
  JsonFile file = read_json_file(path);
  switch (file.state) {
    case JsonFile::State::Missing:
      return std::optional<nlohmann::json>();
    case JsonFile::State::Unreadable:
      return fail("falha ao ler " + text_of(path) + ": " + read_error_text(file.error));
    case JsonFile::State::NotJson:
      return fail(text_of(path) + " não é JSON válido; o arquivo foi mantido como está");
    case JsonFile::State::Value:
      break;
  }
  if (!file.value.is_object()) {
    return fail(text_of(path) + " não contém um objeto JSON; o arquivo foi mantido como está");
  }
  return std::optional<nlohmann::json>(std::move(file.value));
}

// Works in memory only; the caller writes the result. `fresh` is used just when the file is
// missing, otherwise the existing document keeps its other members. Adding "b" to a table holding
// "a" leaves both, while adding "a" again replaces its entry.
Result<nlohmann::json, std::string> merge_into_table(const fs::path& path, nlohmann::json fresh,
                                                     const char* table, const std::string& key,
                                                     nlohmann::json entry) {
  auto target = read_merge_target(path);
  if (!target) return fail(std::move(target).error());
  nlohmann::json document = *target ? std::move(**target) : std::move(fresh);
  if (!document.contains(table)) document[table] = nlohmann::json::object();
  nlohmann::json& members = document[table];
  // Stops rather than replace a member of another type, which would lose what the file holds.
  if (!members.is_object()) {
    return fail(std::string(table) + " inválido em " + path.filename().string());
  }
  members[key] = std::move(entry);
  return document;
}

// Finds which parts of the brel folder a launch line needs, as relative paths in order of first
// mention. Texts that are not paths strictly inside the folder add nothing. "agent/tools/x/run.js"
// below it gives "agent/tools", and "bin/x" gives "bin".
std::vector<std::string> server_bundles(const nlohmann::json& entry, const fs::path& brel_dir) {
  std::vector<std::string> bundles;
  for (const std::string& text : launch_texts(entry)) {
    auto relative = brel_relative_path(text, brel_dir);
    if (!relative) continue;
    std::vector<std::string> names;
    for (const fs::path& component : *relative) {
      if (utf8_valid(component.native())) names.push_back(component.native());
    }
    if (names.empty()) continue;
    std::string contribution = names.front();
    // One level deeper for "agent", as its first component alone would have the whole agent folder
    // copied. For a file directly in it, such as "agent/run.js", the result is that file.
    if (contribution == "agent" && names.size() > 1) contribution = "agent/" + names[1];
    // Two arguments in the same folder give one bundle, so it is copied and listed once.
    if (std::find(bundles.begin(), bundles.end(), contribution) == bundles.end()) {
      bundles.push_back(std::move(contribution));
    }
  }
  return bundles;
}

std::uint64_t tree_size(const fs::path& folder) {
  return TreeWalk().total(folder);
}

// Leaves out names with ".bak" anywhere in them, not just at the end: "a.bak" and "a.bak.1" both
// go.
std::vector<std::string> list_entry_names(const fs::path& folder) {
  std::vector<std::string> names = read_names(folder);
  std::erase_if(names,
                [](const std::string& name) { return name.find(".bak") != std::string::npos; });
  return names;
}

std::vector<std::string> list_subfolders(const fs::path& folder) {
  std::vector<std::string> names = list_entry_names(folder);
  std::erase_if(names, [&](const std::string& name) { return !is_folder(folder / name); });
  return names;
}

// Describes one place of the brel folder, or gives none when nothing exists there. `relative` is
// used for both sides: below brel_dir for the source, and through app_path_for for the
// application's place.
std::optional<ImportItem> item_record(const ImportDirs& dirs, std::string_view kind,
                                      const fs::path& relative) {
  const fs::path source = dirs.brel_dir / relative;
  struct stat st {};
  if (!stat_follow(source, st)) return std::nullopt;
  const fs::path last = relative.filename();
  // Without a real last name there is no label to show.
  if (last.empty() || last == "." || last == "..") return std::nullopt;

  ImportItem item;
  item.kind = std::string(kind);
  item.size_bytes =
      S_ISDIR(st.st_mode) ? tree_size(source) : static_cast<std::uint64_t>(st.st_size);
  std::string path_text = text_of(relative);
  // Only the id's text gets forward slashes; `relative` below keeps the path as given.
  // "agent/skills/x" of kind "skill" has the id "skill:agent/skills/x".
  std::replace(path_text.begin(), path_text.end(), '\\', '/');
  item.id = item.kind + ":" + path_text;
  item.label = text_of(last);
  struct stat own {};
  item.exists = stat_follow(app_path_for(dirs, relative), own);
  item.relative = relative;
  return item;
}

ImportScan scan_brel_folder(const ImportDirs& dirs) {
  ImportScan scan;
  scan.chats = scan_chats(dirs);
  scan.mcps = scan_mcps(dirs);
  scan.files = scan_items(dirs);
  return scan;
}

// Uses ordered_json so that members come out in the order written here rather than sorted by name.
nlohmann::ordered_json to_json(const ImportScan& scan) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  // Each array is filled before the next member is added to `out`: ordered_json stores members in
  // a vector, so a new one may move the earlier ones and leave this reference dangling.
  ordered_json& chats = out["chats"] = ordered_json::array();
  for (const ImportChat& c : scan.chats) {
    chats.push_back({{"path", c.path},
                     {"id", c.id},
                     {"title", c.title},
                     {"cwd", c.cwd},
                     {"updatedAt", c.updated_at},
                     {"sizeBytes", c.size_bytes},
                     {"subagents", c.subagents},
                     {"imported", c.imported}});
  }
  ordered_json& mcps = out["mcps"] = ordered_json::array();
  for (const ImportMcp& m : scan.mcps) {
    mcps.push_back({{"name", m.name},
                    {"transport", m.transport},
                    {"target", m.target},
                    {"disabled", m.disabled},
                    {"bundles", m.bundles},
                    {"exists", m.exists}});
  }
  ordered_json& files = out["files"] = ordered_json::array();
  for (const ImportItem& f : scan.files) {
    ordered_json item = ordered_json::object();
    item["id"] = f.id;
    item["kind"] = f.kind;
    item["label"] = f.label;
    // The member is left out, not set to null, when there is no detail.
    if (f.detail) item["detail"] = *f.detail;
    item["sizeBytes"] = f.size_bytes;
    item["exists"] = f.exists;
    files.push_back(std::move(item));
  }
  return out;
}

// Fails when there is no brel folder; a folder with nothing to import is a success with empty
// lists.
CmdResult<nlohmann::ordered_json> import_scan() {
  auto dirs = ImportDirs::current();
  if (!dirs) return fail(CommandError("brel do Windows não encontrado"));
  return to_json(scan_brel_folder(*dirs));
}

}  // namespace kestrun::setup
