// The store of files the agent shares with paired phones: content files under
// <config_dir>/shared/blobs/<sha256>/<name> and an append-only index of JSON
// lines that the agent writes and we only read, plus removal records we
// append. Reading, lookup for downloads, the interface's commands and the
// start-up prune all live here.
//
// The only lock is the index cache's own mutex; the index and content files
// are never locked (the agent appends to the index at any time).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/command_error.hpp"
#include "src/core/oneshot.hpp"
#include "src/core/result.hpp"
#include "src/core/unique_fd.hpp"

namespace kestrun_lib::shared_files {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Entries older than this (by "createdAt") are pruned at start-up.
inline constexpr std::uint64_t PRUNE_MAX_AGE_MS = 7'776'000'000;  // 90 days
// The prune removes the oldest entries while the content is above this.
inline constexpr std::uint64_t PRUNE_MAX_BYTES = 10'737'418'240;  // 10 GiB
// Unused content modified more recently than this may still be being written.
inline constexpr std::chrono::seconds BLOB_GRACE{60};
inline constexpr std::chrono::seconds TMP_MAX_AGE{86'400};

inline constexpr std::string_view kMsgInvalidId = "identificador de arquivo inválido";
inline constexpr std::string_view kMsgGone = "o arquivo não está mais no computador";

// One shared file as the agent recorded it.
struct Entry {
  std::string id{};
  std::string sha256{};
  std::string name{};
  std::uint64_t size = 0;
  std::string mime{};
  std::optional<std::string> note{};
  std::uint64_t created_at = 0;
  std::string session_file{};
  std::optional<std::string> session_id{};
  std::optional<std::string> title{};
  std::optional<std::string> cwd{};
  std::optional<std::string> tool_call_id{};

  bool operator==(const Entry&) const = default;
  // Keys in declaration order; absent optional texts are left out.
  nlohmann::ordered_json to_json() const;
};

// Shared, read-only: the cache hands the same list to every reader until the
// index changes. Copy it before reordering.
using EntryList = std::shared_ptr<const std::vector<Entry>>;

// <config_dir>/shared; creates nothing.
fs::path store_dir();

// The index's entries in index order, one per id, without removed ones.
// Never fails: a missing or unreadable index is an empty store. Cached per
// (path, modification time, size).
EntryList read_index(const fs::path& store);

// Decodes one index line's object as an entry (no "v" check); none when a
// required key is missing or a value has the wrong type.
std::optional<Entry> decode_entry(const nlohmann::json& obj);

// 26 characters of the upper-case Crockford base-32 alphabet.
bool is_valid_id(std::string_view id);
// 1..255 bytes, no '/', '\\' or control characters, not "." or "..".
bool is_safe_name(std::string_view name);
// 64 lower-case hexadecimal digits.
bool is_digest(std::string_view text);

fs::path blob_path(const fs::path& store, std::string_view sha256, std::string_view name);

struct Found {
  fs::path path;
  std::string sha256;
  std::string name;
  std::uint64_t size = 0;
};

struct LookupError {
  enum class Kind { not_found, io };
  Kind kind = Kind::not_found;
  std::string message;
};

// A usable content file, opened read-only (never through a symbolic link, in
// any of the store's own path components) and checked against the entry.
struct OpenedFile {
  Found found;
  UniqueFd file;
};

// Finds the content file of `id` and checks it; blocking file-system work.
Result<Found, LookupError> lookup(const fs::path& store, std::string_view id);
// The same, keeping the checked file open so that nothing swapped in since the
// check can be served.
Result<OpenedFile, LookupError> lookup_open(const fs::path& store, std::string_view id);

// What a phone's file stream gets for its request: the open file with its
// recorded details, or a refusal code ("not_found", "io") and message.
struct FileServed {
  fs::path path;
  std::string sha256;
  std::string name;
  std::uint64_t size = 0;
  UniqueFd file;
};
struct FileRefused {
  std::string code;
  std::string message;
};
using FileAnswer = std::variant<FileServed, FileRefused>;

// Answers one file request from the store at `store`; a refusal is logged as
// a warning naming the phone.
FileAnswer answer_file_request(const fs::path& store, std::string_view id,
                               std::string_view device_name);
// The blocking job the remote event loop starts per file request: answers
// from store_dir() into the reply slot (dropped when nobody waits any more).
void answer_file_request(std::string id, std::string device_name, OneshotSender<FileAnswer> reply);

// ---- Writing side -------------------------------------------------------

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

// ---- The interface's commands -------------------------------------------

struct UsageReply {
  std::uint64_t bytes = 0;  // regular files two levels under blobs
  std::uint64_t files = 0;  // index entries
  nlohmann::ordered_json to_json() const;
};

UsageReply usage(const fs::path& store);
nlohmann::ordered_json list(const fs::path& store);
CmdResult<UsageReply> clear(const fs::path& store, TimePoint now);
CmdResult<void> remove(const fs::path& store, const std::string& id, TimePoint now);
// The content file's path as text, or null when the file is not available.
CmdResult<nlohmann::json> path_of(const fs::path& store, const std::string& id);
CmdResult<void> reveal(const fs::path& store, const std::string& id);

// Shows a file selected in its folder. Tests and the opener replace it.
using RevealLauncher = std::function<Result<void>(const fs::path&)>;
// nullptr puts the default back.
void set_reveal_launcher(RevealLauncher launcher);
// The default: the file manager's D-Bus ShowItems through gdbus, else the
// folder opened with xdg-open.
Result<void> reveal_with_file_manager(const fs::path& path);

// Command bodies over store_dir().
nlohmann::ordered_json shared_files_list();
UsageReply shared_files_usage();
CmdResult<UsageReply> shared_files_clear();
CmdResult<void> shared_file_remove(const std::string& id);
CmdResult<nlohmann::json> shared_file_path(const std::string& id);
CmdResult<void> shared_file_reveal(const std::string& id);

}  // namespace kestrun_lib::shared_files
