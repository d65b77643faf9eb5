/*
 * Shrinks the store: appends removal records to the index, unlinks content that no remaining entry
 * names and sweeps up leftovers. prune_store fixes the order: pick entries from an age-sorted copy
 * of the index, record their removal, delete their files, then sweep against the index read again.
 * Records go first, so a crash or failed deletion leaves unused files for a later sweep, not
 * entries whose content is gone. As the store is not locked, a grace period covers content whose
 * index line has yet to appear.
 */
#include "peer/shared_files/maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "core/files/fd_io.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "peer/shared_files/store_files.hpp"

namespace kestrun::shared_files {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// None for a modification time later than `now`, as after the clock was set back. Seconds are cut
// to whole ones: 59.9 gives 59, short of a limit of 60.
std::optional<seconds> age_of(const struct stat& st, TimePoint now) {
  auto mtime = TimePoint(duration_cast<TimePoint::duration>(seconds(st.st_mtim.tv_sec) +
                                                            nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return std::nullopt;
  return duration_cast<seconds>(now - mtime);
}

// An unknown age counts as not old enough, so such a file stays.
bool old_enough(const struct stat& st, TimePoint now, seconds limit) {
  auto age = age_of(st, now);
  return age && *age >= limit;
}

using Pair = std::pair<std::string, std::string>;  // (sha256, name): one content file

}  // namespace

std::uint64_t millis_since_epoch(TimePoint t) {
  auto ms = duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero; a time before 1970 counts as 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string removal_line(std::string_view id, std::uint64_t at) {
  nlohmann::ordered_json j;
  j["at"] = at;
  j["removed"] = std::string(id);
  j["v"] = 1;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> append_removals(const fs::path& store, std::span<const std::string> ids,
                             TimePoint now) {
  // Returns before the open, so a prune with nothing to remove succeeds even when there is no
  // index.
  if (ids.empty()) return Ok{};
  const std::uint64_t at = millis_since_epoch(now);
  std::string block;
  for (const auto& id : ids) block += removal_line(id, at);

  const fs::path index = store / "index.jsonl";
  // O_APPEND sets the position at the moment of the write, so lines the agent added since the
  // index was read are not overwritten.
  UniqueFd fd(::open(index.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(path_error(index, errno));
  if (auto written = write_all(fd.get(), block); !written)
    return fail(path_error(index, written.error()));
  return Ok{};
}

Result<std::uint64_t> delete_blobs(const fs::path& store, std::span<const Entry> removed,
                                   std::span<const Entry> kept, std::optional<TimePoint> now) {
  // Several entries may share one content file: if a removed and a kept entry both name the same
  // digest and name, the file stays.
  std::set<Pair> keep;
  for (const auto& e : kept) keep.emplace(e.sha256, e.name);
  std::uint64_t freed = 0;
  for (const auto& e : removed) {
    if (keep.contains(Pair(e.sha256, e.name))) continue;
    if (!is_digest(e.sha256) || !is_safe_name(e.name)) continue;
    const fs::path p = blob_path(store, e.sha256, e.name);
    struct stat st;
    // A file already missing is no error. This also covers two removed entries naming the same
    // file: the second finds nothing, and its bytes count once.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Without `now` the age is not looked at. A young file is left for a later sweep, though its
      // entry is already recorded as removed.
      bool young = now && !old_enough(st, *now, BLOB_GRACE);
      if (!young) {
        if (::unlink(p.c_str()) != 0) return fail(path_error(p, errno));
        freed += static_cast<std::uint64_t>(st.st_size);
      }
    }
    // Succeeds only once the digest folder is empty.
    ::rmdir((store / "blobs" / e.sha256).c_str());
  }
  return freed;
}

// The index is read before the folders are listed, so content recorded in between looks unused
// here; the grace period is what keeps it.
std::uint64_t sweep(const fs::path& store, TimePoint now) {
  std::uint64_t freed = 0;
  std::set<Pair> live;
  // Held in a local: a range over *read_index(...) would outlive the list.
  const EntryList entries = read_index(store);
  for (const auto& e : *entries) live.emplace(e.sha256, e.name);

  const fs::path blobs = store / "blobs";
  if (auto top = list_dir(AT_FDCWD, blobs.c_str())) {
    const int bfd = top->fd.get();
    for (const auto& dname : top->names) {
      // The item may have vanished since the listing; it is skipped.
      auto dst = lstat_at(bfd, dname);
      if (!dst) continue;
      if (!S_ISDIR(dst->st_mode)) {
        // Nothing but digest folders belongs directly in blobs.
        ::unlinkat(bfd, dname.c_str(), 0);
        continue;
      }
      // Converted only for comparing with the index's text. The system calls use the raw name,
      // which may not be valid UTF-8.
      const std::string digest = utf8_lossy(dname);
      if (auto inner = list_dir(bfd, dname.c_str())) {
        const int dfd = inner->fd.get();
        for (const auto& xname : inner->names) {
          auto xst = lstat_at(dfd, xname);
          if (!xst) continue;
          bool deleted = false;
          if (S_ISLNK(xst->st_mode)) {
            // Never served and never followed: a link goes whoever names it.
            deleted = ::unlinkat(dfd, xname.c_str(), 0) == 0;
          } else if (live.contains(Pair(digest, utf8_lossy(xname)))) {
            continue;
          } else if (old_enough(*xst, now, BLOB_GRACE)) {
            if (S_ISDIR(xst->st_mode)) {
              std::error_code ec;
              // The error_code overload reports failure without throwing, and links inside the
              // folder are removed, not followed.
              fs::remove_all(blobs / dname / xname, ec);
              deleted = !ec;
            } else {
              deleted = ::unlinkat(dfd, xname.c_str(), 0) == 0;
            }
          }
          // Only regular files count; what lay inside a removed folder is not added.
          if (deleted && S_ISREG(xst->st_mode)) freed += static_cast<std::uint64_t>(xst->st_size);
        }
      }
      ::unlinkat(bfd, dname.c_str(), AT_REMOVEDIR);
    }
  }

  const fs::path tmp = store / "tmp";
  if (auto staging = list_dir(AT_FDCWD, tmp.c_str())) {
    const int tfd = staging->fd.get();
    for (const auto& name : staging->names) {
      auto st = lstat_at(tfd, name);
      // Links and folders in tmp are left alone.
      if (!st || !S_ISREG(st->st_mode)) continue;
      if (old_enough(*st, now, TMP_MAX_AGE)) ::unlinkat(tfd, name.c_str(), 0);
    }
  }
  return freed;
}

PruneOutcome prune_store(const fs::path& store, TimePoint now) {
  PruneOutcome out;
  struct stat st;
  if (::stat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  out.ran = true;

  // A copy, because the cached list is shared with other readers and must not be reordered.
  std::vector<Entry> entries = *read_index(store);
  // Oldest first, so the entries to drop form a prefix. Equal times keep index order, which lets
  // the later line set the size below.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at < b.created_at; });

  const std::uint64_t now_ms = millis_since_epoch(now);
  // Guards the unsigned subtraction. With a cutoff of 0 no entry counts as too old.
  const std::uint64_t cutoff = now_ms > PRUNE_MAX_AGE_MS ? now_ms - PRUNE_MAX_AGE_MS : 0;

  // Each content file counts once, with the size its newest entry records.
  std::map<Pair, std::uint64_t> references;
  std::map<Pair, std::uint64_t> sizes;
  for (const auto& e : entries) {
    Pair key(e.sha256, e.name);
    references[key] += 1;
    sizes[key] = e.size;
  }
  std::uint64_t total = 0;
  for (const auto& [_, size] : sizes) {
    // Sizes come from the index and may be huge; the sum stops at the maximum instead of wrapping
    // to a small total that would skip the size limit.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }

  std::size_t cut = 0;
  // With 6 GiB and then 5 GiB of recent content the total is 11 GiB: the older entry goes, 5 GiB
  // remain and the loop stops.
  while (cut < entries.size() && (entries[cut].created_at < cutoff || total > PRUNE_MAX_BYTES)) {
    Pair key(entries[cut].sha256, entries[cut].name);
    // The total drops only with the last entry naming a file. Two entries sharing 6 GiB must both
    // go before those 6 GiB are subtracted.
    if (--references[key] == 0) {
      std::uint64_t size = sizes[key];
      total = size > total ? 0 : total - size;
    }
    ++cut;
  }

  // Both spans point into `entries`, which must not be changed until delete_blobs has run.
  std::span<const Entry> removed(entries.data(), cut);
  std::span<const Entry> kept(entries.data() + cut, entries.size() - cut);
  std::vector<std::string> ids;
  ids.reserve(removed.size());
  for (const auto& e : removed) ids.push_back(e.id);

  auto failed = [&](std::string error) {
    KLOG_WARN("shared", "shared.prune.failed", {{"error", error}});
    out.error = std::move(error);
    return out;
  };
  if (auto r = append_removals(store, ids, now); !r) return failed(r.error());
  auto deleted = delete_blobs(store, removed, kept, now);
  if (!deleted) return failed(deleted.error());
  // The appended records changed the index's size, so this reads it afresh and no longer counts
  // the removed entries as live.
  const std::uint64_t swept = sweep(store, now);

  out.removed = removed.size();
  out.freed = *deleted + swept;
  KLOG_INFO("shared", "shared.prune", {{"removed", out.removed}, {"freed", out.freed}});
  return out;
}

void prune() {
  (void)prune_store(store_dir(), std::chrono::system_clock::now());
}
}  // namespace kestrun::shared_files
