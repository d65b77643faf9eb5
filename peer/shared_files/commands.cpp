/*
 * Carries out the user's commands on a store of shared files: measuring, listing, emptying it,
 * removing one file, finding its path and revealing it on the desktop. Each command reads the
 * index afresh, and removals are recorded there before blobs are deleted. The shared_file
 * functions at the end bind the commands to store_dir() and the current time. The one piece of
 * state kept in memory is the reveal launcher, guarded by a mutex.
 */
#include "peer/shared_files/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "peer/shared_files/lookup.hpp"
#include "peer/shared_files/maintenance.hpp"
#include "peer/shared_files/store_files.hpp"

namespace kestrun::shared_files {

namespace {

// A function-local static is built on first use, so the launcher can be set even during static
// initialization elsewhere.
std::mutex& launcher_mu() {
  static std::mutex mu;
  return mu;
}
// Callers must hold launcher_mu() while they use the returned reference.
RevealLauncher& launcher_slot() {
  static RevealLauncher launcher;
  return launcher;
}

}  // namespace

nlohmann::ordered_json UsageReply::to_json() const {
  nlohmann::ordered_json j;
  j["bytes"] = bytes;
  j["files"] = files;
  return j;
}

// Bytes come from the disk and the file count from the index, so the two can disagree, for example
// when a blob has no entry. Directories that cannot be listed are passed over, so a missing blobs
// directory adds nothing.
UsageReply usage(const fs::path& store) {
  UsageReply out;
  const fs::path blobs = store / "blobs";
  if (auto top = list_dir(AT_FDCWD, blobs.c_str())) {
    for (const auto& dname : top->names) {
      // Looks at the name itself without following a symbolic link, so linked directories are not
      // entered and, below, linked files are not counted.
      auto dst = lstat_at(top->fd.get(), dname);
      if (!dst || !S_ISDIR(dst->st_mode)) continue;
      auto inner = list_dir(top->fd.get(), dname.c_str());
      if (!inner) continue;
      for (const auto& xname : inner->names) {
        auto xst = lstat_at(inner->fd.get(), xname);
        if (xst && S_ISREG(xst->st_mode)) out.bytes += static_cast<std::uint64_t>(xst->st_size);
      }
    }
  }
  out.files = read_index(store)->size();
  return out;
}

nlohmann::ordered_json list(const fs::path& store) {
  // Copies the entries so that sorting leaves the index's own list alone.
  std::vector<Entry> entries = *read_index(store);
  // Newest first; entries with equal times keep their index order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at > b.created_at; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

CmdResult<UsageReply> clear(const fs::path& store, TimePoint now) {
  EntryList entries = read_index(store);
  if (!entries->empty()) {
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const auto& e : *entries) ids.push_back(e.id);
    // Recorded before the blobs go. A failure in between leaves blobs without entries, not entries
    // that point at nothing.
    if (auto r = append_removals(store, ids, now); !r) return fail(CommandError(r.error()));
    auto deleted = delete_blobs(store, *entries, {}, std::nullopt);
    if (!deleted) return fail(CommandError(deleted.error()));
  }
  (void)sweep(store, now);
  return usage(store);
}

// An unknown id counts as success, so a removal can be repeated.
CmdResult<void> remove(const fs::path& store, const std::string& id, TimePoint now) {
  EntryList entries = read_index(store);
  auto it =
      std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries->end()) return Ok{};
  const std::string ids[] = {id};
  if (auto r = append_removals(store, ids, now); !r) return fail(CommandError(r.error()));
  std::vector<Entry> others;
  // Cannot wrap below zero, since an entry was found and the list holds at least one.
  others.reserve(entries->size() - 1);
  for (auto o = entries->begin(); o != entries->end(); ++o) {
    if (o != it) others.push_back(*o);
  }
  auto deleted = delete_blobs(store, std::span<const Entry>(&*it, 1), others, std::nullopt);
  if (!deleted) return fail(CommandError(deleted.error()));
  return Ok{};
}

// Has three outcomes: the path as a string, an error when the lookup failed on I/O, and JSON null
// for other lookup failures.
CmdResult<nlohmann::json> path_of(const fs::path& store, const std::string& id) {
  auto r = lookup(store, id);
  // JSON text must be UTF-8 while a path may hold any bytes, so the string can differ from the
  // real name.
  if (r) return nlohmann::json(utf8_lossy(r->path.native()));
  if (r.error().kind == LookupError::Kind::io) return fail(CommandError(r.error().message));
  return nlohmann::json(nullptr);
}

void set_reveal_launcher(RevealLauncher launcher) {
  std::lock_guard lock(launcher_mu());
  launcher_slot() = std::move(launcher);
}

// Unlike path_of(), treats each lookup failure as an error. canonical() resolves symbolic links
// and fails if the file is gone.
CmdResult<void> reveal(const fs::path& store, const std::string& id) {
  auto r = lookup(store, id);
  if (!r) return fail(CommandError(r.error().message));
  std::error_code ec;
  fs::path canonical = fs::canonical(r->path, ec);
  if (ec) return fail(CommandError(os_error_text(ec)));
  RevealLauncher launcher;
  {
    std::lock_guard lock(launcher_mu());
    // Copied under the lock and called after it is released, so a slow launcher does not block
    // set_reveal_launcher().
    launcher = launcher_slot();
  }
  if (!launcher) return fail(CommandError("no desktop launcher is available"));
  auto shown_ok = launcher(canonical);
  if (!shown_ok) return fail(CommandError(shown_ok.error()));
  return Ok{};
}

nlohmann::ordered_json shared_files_list() {
  return list(store_dir());
}
UsageReply shared_files_usage() {
  return usage(store_dir());
}
CmdResult<UsageReply> shared_files_clear() {
  return clear(store_dir(), std::chrono::system_clock::now());
}
CmdResult<void> shared_file_remove(const std::string& id) {
  return remove(store_dir(), id, std::chrono::system_clock::now());
}
CmdResult<nlohmann::json> shared_file_path(const std::string& id) {
  return path_of(store_dir(), id);
}
CmdResult<void> shared_file_reveal(const std::string& id) {
  return reveal(store_dir(), id);
}

}  // namespace kestrun::shared_files
