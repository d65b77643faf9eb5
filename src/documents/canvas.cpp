/*
 * Keeps one JSON text per conversation id and deletes old ones whose conversation is gone. Saving,
 * loading and pruning all build paths through canvas_file, so an id refused by valid_id never
 * becomes a path. Pruning first collects the ids of the session files, then removes canvas files
 * that are both old enough and absent from that set. The set must be complete before anything is
 * deleted, so an unreadable sessions folder ends the run early.
 */
#include "src/documents/canvas.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <unordered_set>

#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "src/documents/text_document.hpp"

namespace kestrun::documents::canvas {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The entry's own type, links not followed.
bool entry_is_dir(int dfd, const dirent* ent) {
  // Some file systems leave the type unknown, and only then is a stat call spent on the entry.
  if (ent->d_type != DT_UNKNOWN) return ent->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Adds the stems of "<stem>.jsonl" files in each sub-folder of `folder`.
// False when the folder exists but it or a sub-folder cannot be opened.
bool collect_live_ids(const fs::path& folder, std::unordered_set<std::string>& ids) {
  DirPtr d(::opendir(folder.c_str()));
  // A missing folder simply adds no ids. Any other failure would leave the set incomplete and make
  // live conversations look gone.
  if (!d) return errno == ENOENT;
  const int dfd = ::dirfd(d.get());
  while (dirent* ent = ::readdir(d.get())) {
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!entry_is_dir(dfd, ent)) continue;
    DirPtr sub(::opendir((folder / ent->d_name).c_str()));
    if (!sub) return false;
    while (dirent* f = ::readdir(sub.get())) {
      std::string_view file(f->d_name);
      // The extension is the text after the last '.' unless that '.' starts
      // the name.
      std::size_t dot = file.rfind('.');
      // "a.b.jsonl" yields the stem "a.b"; ".jsonl" has its only dot at position 0 and is passed
      // over.
      if (dot == std::string_view::npos || dot == 0 || file.substr(dot + 1) != "jsonl") continue;
      std::string_view stem = file.substr(0, dot);
      // Skipping a stem that is not UTF-8 loses nothing, since valid_id admits only ASCII and no
      // canvas could carry that name.
      if (utf8_valid(stem)) ids.emplace(stem);
    }
  }
  return true;
}

}  // namespace

fs::path canvas_dir() {
  return config_dir() / "canvas";
}

// The slash is not in the allowed set and ".." is refused, so an accepted id plus its extension
// names one entry directly inside the folder. "a.b" passes; "a..b" and "a/b" do not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

CmdResult<fs::path> canvas_file(const fs::path& folder, std::string_view id) {
  if (!valid_id(id)) return fail(CommandError("id de conversa inválido: " + std::string(id)));
  return folder / (std::string(id) + ".json");
}

CmdResult<void> canvas_save(const std::string& session_id, const std::string& json) {
  // The limit counts bytes, not characters, and a text of exactly kMaxCanvasBytes is still
  // accepted.
  if (json.size() > kMaxCanvasBytes) {
    return fail(CommandError("canvas grande demais: " + std::to_string(json.size()) +
                             " bytes (limite " + std::to_string(kMaxCanvasBytes) + ")"));
  }
  auto file = canvas_file(canvas_dir(), session_id);
  if (!file) return fail(file.error());
  return documents::save_text_document(*file, json);
}

CmdResult<nlohmann::json> canvas_load(const std::string& session_id) {
  auto file = canvas_file(canvas_dir(), session_id);
  if (!file) return fail(file.error());
  return documents::load_text_document(*file);
}

std::vector<fs::path> sessions_folders() {
  std::vector<fs::path> out{agent_dir() / "sessions"};
  // The second folder joins only when its base path is available; a session file in either folder
  // keeps the canvas.
  if (auto brel = brel_config_dir()) out.push_back(*brel / "agent" / "sessions");
  return out;
}

PruneReport prune_canvases_in(const fs::path& canvas_folder,
                              const std::vector<fs::path>& sessions_folders,
                              std::chrono::system_clock::time_point now) {
  PruneReport report;
  std::unordered_set<std::string> live;
  for (const auto& folder : sessions_folders) {
    if (!collect_live_ids(folder, live)) {
      // One unreadable folder cancels the whole run before any deletion, even if the others were
      // read.
      report.skipped = true;
      return report;
    }
  }
  report.sessions = live.size();
  // Without any live conversation the sessions folders are most likely
  // elsewhere or unreadable; removing everything would lose every canvas.
  if (live.empty()) return report;

  const auto cutoff = now - kPruneAge;
  DirPtr d(::opendir(canvas_folder.c_str()));
  if (!d) return report;
  const int dfd = ::dirfd(d.get());
  while (dirent* ent = ::readdir(d.get())) {
    std::string_view name(ent->d_name);
    if (!utf8_valid(name) || !ends_with(name, ".json")) continue;
    // Five is the length of ".json": "abc.json" gives "abc", and a file named just ".json" gives
    // an empty id, skipped below.
    std::string_view id = name.substr(0, name.size() - 5);
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (id.empty() || id.size() > kMaxIdBytes) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file aged exactly kPruneAge is kept, as is one dated in the future.
    if (mtime >= cutoff) continue;
    // Names that canvas_save could not have produced fail the id check here and stay untouched.
    auto file = canvas_file(canvas_folder, id);
    if (!file) continue;
    if (live.count(std::string(id))) continue;
    // A file that vanished since the listing counts as pruned; other failures leave it uncounted
    // and the loop goes on.
    if (::unlink(file->c_str()) == 0 || errno == ENOENT) ++report.pruned;
  }
  return report;
}

void prune_canvases() {
  // The wait blocks the calling thread, so this belongs on a thread of its own.
  std::this_thread::sleep_for(kPruneDelay);
  PruneReport r =
      prune_canvases_in(canvas_dir(), sessions_folders(), std::chrono::system_clock::now());
  if (r.skipped) {
    KLOG_WARN("canvas", "canvas.prune.skipped", {{"reason", "unreadable sessions folder"}});
    return;
  }
  KLOG_INFO("canvas", "canvas.prune", {{"pruned", r.pruned}, {"sessions", r.sessions}});
}

void start_canvas_prune_thread() {
  std::thread(prune_canvases).detach();
}

}  // namespace kestrun::documents::canvas
