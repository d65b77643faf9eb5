/*
 * Turns the store's index.jsonl into a shared list of entries and holds the checks that ids, names
 * and digests must pass. A read stats the file, compares path, modification time and size with the
 * cached key, and only on a difference parses the bytes into a new list. Parsing lets a later
 * record replace an earlier one with the same id and drops the ids that removal records name. Ids,
 * names and digests are not checked while parsing, so code that builds a path from an entry has to
 * run those checks first.
 */
#include "peer/shared_files/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/line_reader.hpp"
#include "core/json/strict_json.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::shared_files {

namespace {

// ---- Index cache --------------------------------------------------------

struct CacheKey {
  fs::path path;
  // None when the reported nanoseconds fall outside 0..999999999; two such keys still compare
  // equal, so then only path and size show a change.
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::uint64_t size = 0;
  bool operator==(const CacheKey&) const = default;
};

// One per process; its mutex is held across the read and parse of a changed
// index, so one caller parses while the others wait for its result.
struct IndexCache {
  std::mutex mu;
  std::optional<CacheKey> key;
  // A change of the index replaces this pointer and never edits the list, so readers holding the
  // previous list keep it alive and unchanged.
  EntryList list;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

EntryList empty_list() {
  return std::make_shared<const std::vector<Entry>>();
}

// The whole file, or none when it cannot be read. A named pipe put in place
// of the index must not hang the reader, hence O_NONBLOCK.
std::optional<std::string> read_all(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string out;
  if (!read_to_end(fd.get(), out)) return std::nullopt;
  return out;
}

// The type test comes first: 1.0, true and "1" are refused by it, and get is not reached for a
// value it would convert or throw on.
bool is_one(const nlohmann::json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() == 1;
}

// With the lines A, B, A2 (same id as A) the slots become empty, B, A2 and the result is B, A2. A
// removal record for B anywhere in the file leaves just A2.
std::vector<Entry> parse_index(std::string_view bytes) {
  // Slots keep index order; a later line for the same id empties the earlier
  // slot and takes a new one at its own position.
  std::vector<std::optional<Entry>> slots;
  std::unordered_map<std::string, std::size_t> slot_of;
  // Collected over the whole file and applied at the end, so a removal also covers an entry of
  // that id on a later line.
  std::unordered_set<std::string> removed;

  // An empty line, like any that is not a record, is passed over.
  for_each_line(bytes, [&](std::string_view line) {
    auto parsed = kestrun::strict_json::parse(line, 128);
    const nlohmann::json v = parsed ? std::move(parsed->value) : nlohmann::json();
    if (v.is_object()) {
      auto vit = v.find("v");
      if (vit != v.end() && is_one(*vit)) {
        auto rit = v.find("removed");
        // A string under "removed" makes the line a removal record even if it carries entry keys
        // too; any other type there falls through to decoding.
        if (rit != v.end() && rit->is_string()) {
          removed.insert(rit->get<std::string>());
        } else if (auto e = decode_entry(v)) {
          // slots.size() is the position the entry gets in the push below. The map copies the id
          // as its key, since the entry itself is moved away afterwards.
          auto [it, fresh] = slot_of.try_emplace(e->id, slots.size());
          if (!fresh) {
            slots[it->second].reset();
            it->second = slots.size();
          }
          slots.emplace_back(std::move(*e));
        }
      }
    }
  });

  std::vector<Entry> out;
  out.reserve(slot_of.size());
  for (auto& s : slots) {
    if (s && !removed.contains(s->id)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// ---- Entries and the index ----------------------------------------------

nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["sha256"] = sha256;
  j["name"] = name;
  j["size"] = size;
  j["mime"] = mime;
  if (note) j["note"] = *note;
  j["createdAt"] = created_at;
  j["sessionFile"] = session_file;
  if (session_id) j["sessionId"] = *session_id;
  if (title) j["title"] = *title;
  if (cwd) j["cwd"] = *cwd;
  if (tool_call_id) j["toolCallId"] = *tool_call_id;
  return j;
}

// Required keys fail when absent, optional ones take absence or null as none, and a wrong type
// fails both. Unknown keys are ignored. The chain stops at the first failure and the half-filled
// entry is dropped.
std::optional<Entry> decode_entry(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Takes integers from zero up: 5 passes, while -5, 5.0 and "5" are refused.
  auto number = [&](const char* key, std::uint64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (it->is_number_unsigned()) {
      out = it->get<std::uint64_t>();
      return true;
    }
    // "-0" is an integer zero, not a negative number.
    if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
      out = 0;
      return true;
    }
    return false;
  };
  Entry e;
  bool ok = text("id", e.id) && text("sha256", e.sha256) && text("name", e.name) &&
            number("size", e.size) && text("mime", e.mime) && opt_text("note", e.note) &&
            number("createdAt", e.created_at) && text("sessionFile", e.session_file) &&
            opt_text("sessionId", e.session_id) && opt_text("title", e.title) &&
            opt_text("cwd", e.cwd) && opt_text("toolCallId", e.tool_call_id);
  if (!ok) return std::nullopt;
  return e;
}

fs::path store_dir() {
  return config_dir() / "shared";
}

// The stat comes before the read on purpose. If the agent appends in between, newer bytes are
// cached under the older key, the next call sees another size and parses again; the reverse order
// could keep a stale list under a fresh key.
EntryList read_index(const fs::path& store) {
  fs::path index = store / "index.jsonl";
  struct stat st;
  if (::stat(index.c_str(), &st) != 0) return empty_list();
  CacheKey key{index, std::nullopt, static_cast<std::uint64_t>(st.st_size)};
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    key.mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mu);
  if (cache.key && *cache.key == key && cache.list) return cache.list;
  EntryList list;
  if (auto bytes = read_all(index)) {
    list = std::make_shared<const std::vector<Entry>>(parse_index(*bytes));
  } else {
    list = empty_list();
  }
  cache.key = std::move(key);
  cache.list = list;
  return list;
}

// The alphabet leaves out I, L, O and U, and lower-case letters are refused, not folded.
bool is_valid_id(std::string_view id) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (id.size() != 26) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// The length counts bytes, not characters. UTF-8 is checked before the loop, so a C2 byte there is
// sure to start a two-byte character: C2 85 is refused as a control character, C2 A9 passes.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if (!utf8_valid(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Joins without checking. An absolute right-hand side replaces the whole path in std::filesystem,
// so the digest and name must have passed is_digest and is_safe_name before the result is used.
fs::path blob_path(const fs::path& store, std::string_view sha256, std::string_view name) {
  return store / "blobs" / fs::path(std::string(sha256)) / fs::path(std::string(name));
}
}  // namespace kestrun::shared_files
