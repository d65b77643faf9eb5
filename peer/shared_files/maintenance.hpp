// The writing side of the store: removal records, deleting unused content,
// the sweep and the start-up prune.
#pragma once

#include <optional>
#include <span>

#include "core/result.hpp"
#include "peer/shared_files/index.hpp"

namespace kestrun::shared_files {

// Whole milliseconds since the epoch; 0 before 1970.
std::uint64_t millis_since_epoch(TimePoint t);

// {"at":…,"removed":…,"v":1} and a line feed.
std::string removal_line(std::string_view id, std::uint64_t at);

// Appends one removal record per id (same "at") in one write. Never creates
// the index and never writes through a symbolic link. Error "<path>: <text>".
Result<void> append_removals(const fs::path& store, std::span<const std::string> ids,
                             TimePoint now);

// Deletes the content files of `removed` that no `kept` entry still uses, and
// their digest folders once empty. With `now`, files younger than BLOB_GRACE
// stay. Returns the bytes freed; stops at the first failed deletion with
// "<path>: <text>".
Result<std::uint64_t> delete_blobs(const fs::path& store, std::span<const Entry> removed,
                                   std::span<const Entry> kept, std::optional<TimePoint> now);

// Deletes what no entry uses: links and stray items in "blobs", unused items
// of digest folders past BLOB_GRACE, staging files past TMP_MAX_AGE. Returns
// the bytes of regular files freed; ignores every error.
std::uint64_t sweep(const fs::path& store, TimePoint now);

struct PruneOutcome {
  bool ran = false;  // false: no store folder, nothing done or logged
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
  std::optional<std::string> error;
};

// The start-up prune of `store` as of `now`: by age, then by total size,
// then a sweep. Its outcome is also logged ("shared.prune" or
// "shared.prune.failed").
PruneOutcome prune_store(const fs::path& store, TimePoint now);

// The body of the start-up thread: prune_store(store_dir(), now).
void prune();
}  // namespace kestrun::shared_files
