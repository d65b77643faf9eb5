// The shared-file store's index: its entries as the agent recorded them, read
// once per change of the file (the cache's mutex is the store's only lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrun::shared_files {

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
}  // namespace kestrun::shared_files
