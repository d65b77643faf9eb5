/*
 * Keeps a store of shared files on disk: an append-only index of JSON lines, content files under
 * blobs/digest/name, and a tmp folder. Reads go through read_index, which hands out an immutable
 * parsed list and caches it by path, mtime and size. A lookup checks the entry's fields and then
 * opens the content through folder handles. Deletion appends removal lines to the index first and
 * unlinks content afterwards; pruning and clearing then sweep up what no entry names. The
 * functions at the end run these operations on the default store.
 */
#include "remote/shared_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/core/process/child.hpp"
#include "src/core/process/child_env.hpp"
#include "src/core/files/dirs.hpp"
#include "src/core/json/strict_json.hpp"
#include "src/core/log/log.hpp"
#include "src/core/process/os_error.hpp"
#include "src/core/text/utf8.hpp"

namespace kestrun_lib::shared_files {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string shown(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::string path_error(const fs::path& p, int err) {
  return shown(p) + ": " + os_error_text(err);
}

// ---- Index cache --------------------------------------------------------

struct CacheKey {
  fs::path path;
  // Seconds and nanoseconds. Left empty when the nanosecond part is out of range, and then path
  // and size alone decide a match.
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::uint64_t size = 0;
  bool operator==(const CacheKey&) const = default;
};

// One per process; its mutex is held across the read and parse of a changed
// index, so one caller parses while the others wait for its result.
struct IndexCache {
  std::mutex mu;
  std::optional<CacheKey> key;
  // Callers share this list and cannot change it, so putting a new one here leaves lists already
  // handed out intact.
  EntryList list;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

// An empty list rather than a null pointer, so callers of read_index can dereference the result
// without a test.
EntryList empty_list() {
  return std::make_shared<const std::vector<Entry>>();
}

// The whole file, or none when it cannot be read. A named pipe put in place
// of the index must not hang the reader, hence O_NONBLOCK.
std::optional<std::string> read_all(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read discards what was read so far, so a partial index is not parsed as if it
      // were whole.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Takes only an unsigned integer, so 1.0, true and the string "1" do not count as version 1.
bool is_one(const nlohmann::json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() == 1;
}

// Replays the index into its current entries. A line that does not parse, is no object, lacks a v
// of 1 or does not decode is skipped, so a damaged line costs only itself. For the lines A, B and
// a second A, the slots end up as empty, B, A and the result is B, A.
std::vector<Entry> parse_index(std::string_view bytes) {
  // Slots keep index order; a later line for the same id empties the earlier
  // slot and takes a new one at its own position.
  std::vector<std::optional<Entry>> slots;
  std::unordered_map<std::string, std::size_t> slot_of;
  // Applied after the last line, so an id listed here is dropped wherever its removal line stands,
  // even before its entry.
  std::unordered_set<std::string> removed;

  std::size_t start = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto parsed = kestrun_lib::strict_json::parse(line, 128);
    // A failed parse turns into a JSON null, which the object test then drops.
    const nlohmann::json v = parsed ? std::move(parsed->value) : nlohmann::json();
    if (v.is_object()) {
      auto vit = v.find("v");
      if (vit != v.end() && is_one(*vit)) {
        auto rit = v.find("removed");
        // A string here makes the line a removal whatever else it holds. Any other type falls
        // through and the line is tried as an entry.
        if (rit != v.end() && rit->is_string()) {
          removed.insert(rit->get<std::string>());
        } else if (auto e = decode_entry(v)) {
          // The position is taken before the push, so it names the slot that emplace_back is about
          // to add. The id is copied into the map, because the entry itself is moved away
          // afterwards.
          auto [it, fresh] = slot_of.try_emplace(e->id, slots.size());
          if (!fresh) {
            slots[it->second].reset();
            it->second = slots.size();
          }
          slots.emplace_back(std::move(*e));
        }
      }
    }
    // The test comes after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::vector<Entry> out;
  out.reserve(slot_of.size());
  for (auto& s : slots) {
    if (s && !removed.contains(s->id)) out.push_back(std::move(*s));
  }
  return out;
}

// ---- File-system helpers ------------------------------------------------

std::optional<seconds> age_of(const struct stat& st, TimePoint now) {
  auto mtime = TimePoint(duration_cast<TimePoint::duration>(seconds(st.st_mtim.tv_sec) +
                                                            nanoseconds(st.st_mtim.tv_nsec)));
  // A file dated in the future has no age, and old_enough then treats it as too young to delete.
  if (mtime > now) return std::nullopt;
  return duration_cast<seconds>(now - mtime);
}

// Compares whole seconds and includes the limit: with a limit of 60 s, an age of 59.9 s is cut to
// 59 and fails, while 60.0 s passes.
bool old_enough(const struct stat& st, TimePoint now, seconds limit) {
  auto age = age_of(st, now);
  return age && *age >= limit;
}

// The names in a folder opened relative to `at` (AT_FDCWD for a path),
// without following a link; none when it cannot be listed.
struct Listing {
  // Stays open so that callers can stat and unlink names relative to the folder that was listed,
  // even if its path is replaced meanwhile.
  UniqueFd fd;
  std::vector<std::string> names;
};

std::optional<Listing> list_dir(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Listing out;
  // From here on the listing owns the descriptor, so the early returns below close it.
  out.fd.reset(fd);
  // fdopendir takes the descriptor it is given; list through a duplicate.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  // A failed fdopendir has not taken over the duplicate, so it must be closed by hand; otherwise
  // closedir closes it.
  if (!d) {
    ::close(dup);
    return std::nullopt;
  }
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Describes a link itself and not its target, so the callers' type tests can tell links from files
// and folders.
std::optional<struct stat> lstat_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

using Pair = std::pair<std::string, std::string>;  // (sha256, name): one content file

// The shared answer for content that is missing or does not match its entry. path_of turns this
// kind into a JSON null.
LookupError gone() {
  return {LookupError::Kind::not_found, std::string(kMsgGone)};
}
// For system errors that do not show the file is absent. The kind sets the code in
// answer_file_request and makes path_of fail instead of answering null.
LookupError io_error(int err) {
  return {LookupError::Kind::io, os_error_text(err)};
}

// A real folder, not a link to one.
Result<void, LookupError> require_dir(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(gone());
    return fail(io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(gone());
  return Ok{};
}

// Opens one of the store's folders by handle, refusing a link, so that the
// content file is opened through the folders that were checked.
Result<UniqueFd, LookupError> open_dir_at(int at, const char* name) {
  // O_PATH gives a handle that serves as a base for openat and needs no read permission on the
  // folder itself.
  int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // With these flags a link or a plain file in the folder's place fails with one of these codes,
    // so both count as gone and not as an I/O error.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return fail(gone());
    return fail(io_error(err));
  }
  return UniqueFd(fd);
}

// Guards launcher_slot. It is held while the launcher is stored or copied, not while one runs.
std::mutex& launcher_mu() {
  static std::mutex mu;
  return mu;
}
// Empty until set_reveal_launcher fills it; reveal uses reveal_with_file_manager as long as it is
// empty.
RevealLauncher& launcher_slot() {
  static RevealLauncher launcher;
  return launcher;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// file:// URI with every byte but unreserved characters and '/' escaped, so
// the text is also safe inside a quoted GVariant string.
std::string file_uri(const fs::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are read as unsigned because a negative value would index outside kHex. Byte 0xC3 gives
  // 12 and 3, hence "%C3".
  for (unsigned char c : p.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// ---- Entries and the index ----------------------------------------------

nlohmann::ordered_json Entry::to_json() const {
  // Absent optional fields are left out rather than written as null. There is no "v" here, so
  // parse_index would not accept this object as an index line by itself.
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

// Checks presence and type but not content: id, digest and name can be any string. Code that
// builds a path from an entry must therefore apply is_digest and is_safe_name first. Unknown keys
// are ignored.
std::optional<Entry> decode_entry(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The result says whether the field is acceptable, not whether it is there. Missing or null
  // leaves the output empty, while a wrong type rejects the whole entry.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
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

// The result is a snapshot and not null; a missing or unreadable index reads as empty. Lines
// appended later show up only in a new call.
EntryList read_index(const fs::path& store) {
  fs::path index = store / "index.jsonl";
  struct stat st;
  if (::stat(index.c_str(), &st) != 0) return empty_list();
  // The key is taken before the content is read. If the index grows in between, the cached key
  // still holds the old size, so the next call misses and parses again.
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

// The alphabet has 32 characters, the digits and upper-case letters without I, L, O and U. Lower
// case is refused, not converted.
bool is_valid_id(std::string_view id) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (id.size() != 26) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// Decides whether a name can serve as a single path component. The length counts bytes, not
// characters, and dots are refused only as the whole name "." or "..", so "a..b" passes.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if (!utf8_valid(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and fall under the c < 0x20 test,
    // which would refuse non-ASCII names.
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      // The text is valid UTF-8, so C2 can only be a lead byte and the next byte completes its
      // character. C2 85 is refused as a control character; C2 A9 passes.
      auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Upper-case hex is refused, so a digest has one spelling and one folder. The accepted characters
// include no slash or dot.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Joins without checking. Both parts must have passed is_digest and is_safe_name, because an
// absolute or ".." part would lead out of blobs.
fs::path blob_path(const fs::path& store, std::string_view sha256, std::string_view name) {
  return store / "blobs" / fs::path(std::string(sha256)) / fs::path(std::string(name));
}

// ---- Lookup -------------------------------------------------------------

Result<OpenedFile, LookupError> lookup_open(const fs::path& store, std::string_view id) {
  // Tested before the index is read, so a malformed id costs no file access and gets its own
  // message.
  if (!is_valid_id(id))
    return fail(LookupError{LookupError::Kind::not_found, std::string(kMsgInvalidId)});
  EntryList entries = read_index(store);
  auto it =
      std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries->end()) return fail(gone());
  // Refers into the shared list, which the local pointer keeps alive until the function returns.
  const Entry& e = *it;
  // Both strings come from the index and are about to become path components, so they are checked
  // before they touch the file system.
  if (!is_digest(e.sha256) || !is_safe_name(e.name)) return fail(gone());

  const fs::path blobs = store / "blobs";
  const fs::path digest_dir = blobs / e.sha256;
  const fs::path path = digest_dir / e.name;
  // These checks go by path, and a folder could be swapped after them. The handles opened further
  // down repeat the link refusal and are what the file is opened through.
  if (auto r = require_dir(blobs); !r) return fail(r.error());
  if (auto r = require_dir(digest_dir); !r) return fail(r.error());

  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) {
    if (errno == ENOENT) return fail(gone());
    return fail(io_error(errno));
  }
  if (S_ISLNK(lst.st_mode)) return fail(gone());

  auto blobs_fd = open_dir_at(AT_FDCWD, blobs.c_str());
  if (!blobs_fd) return fail(blobs_fd.error());
  auto digest_fd = open_dir_at(blobs_fd->get(), e.sha256.c_str());
  if (!digest_fd) return fail(digest_fd.error());
  // O_NONBLOCK: a named pipe in place of the file must not hang the lookup.
  UniqueFd file(::openat(digest_fd->get(), e.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    int err = errno;
    if (err == ENOENT || err == ELOOP) return fail(gone());
    return fail(io_error(err));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(io_error(errno));
  // Asked of the open handle, so type and size describe the very file that is returned. A size
  // that differs from the entry means the content is not the one recorded, and it counts as gone.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) return fail(gone());
  // Readers of the open file expect ordinary blocking reads.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  return OpenedFile{Found{path, e.sha256, e.name, static_cast<std::uint64_t>(st.st_size)},
                    std::move(file)};
}

// Does the full check including the open, but the handle closes on return. The path is then only
// as current as that moment; use lookup_open when the content will be read.
Result<Found, LookupError> lookup(const fs::path& store, std::string_view id) {
  auto r = lookup_open(store, id);
  if (!r) return fail(std::move(r).error());
  return std::move(r->found);
}

FileAnswer answer_file_request(const fs::path& store, std::string_view id,
                               std::string_view device_name) {
  auto r = lookup_open(store, id);
  if (r) {
    Found& f = r->found;
    return FileServed{std::move(f.path), std::move(f.sha256), std::move(f.name), f.size,
                      std::move(r->file)};
  }
  const LookupError& err = r.error();
  // Errors other than I/O, a malformed id among them, go out as not_found; the message still tells
  // them apart.
  std::string code = err.kind == LookupError::Kind::io ? "io" : "not_found";
  KLOG_AT(log::Level::warn, "kestrun_lib::remote",
          "remote: file refused device=" + std::string(device_name) + " code=" + code + " " +
              err.message);
  return FileRefused{std::move(code), err.message};
}

void answer_file_request(std::string id, std::string device_name, OneshotSender<FileAnswer> reply) {
  reply.send(answer_file_request(store_dir(), id, device_name));
}

// ---- Writing side -------------------------------------------------------

std::uint64_t millis_since_epoch(TimePoint t) {
  auto ms = duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero; a time before 1970 counts as 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Produces a line that parse_index takes as a removal, such as {"at":0,"removed":"X","v":1}.
// Invalid UTF-8 in the id is replaced, where the default handler would throw.
std::string removal_line(std::string_view id, std::uint64_t at) {
  nlohmann::ordered_json j;
  j["at"] = at;
  j["removed"] = std::string(id);
  j["v"] = 1;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> append_removals(const fs::path& store, std::span<const std::string> ids,
                             TimePoint now) {
  // Returning here also means that a store without an index is no error when there is nothing to
  // remove.
  if (ids.empty()) return Ok{};
  const std::uint64_t at = millis_since_epoch(now);
  // The lines are joined first so that they normally reach the index in a single write; the loop
  // below only finishes short or interrupted ones.
  std::string block;
  for (const auto& id : ids) block += removal_line(id, at);

  const fs::path index = store / "index.jsonl";
  // Without O_CREAT a missing index is an error and is not created. O_APPEND puts each write at
  // the current end, so lines added by another writer are not overwritten.
  UniqueFd fd(::open(index.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(path_error(index, errno));
  std::size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(fd.get(), block.data() + done, block.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error(index, errno));
    }
    // A zero return sets no errno, so EIO stands in for it; trying again could loop forever.
    if (n == 0) return fail(shown(index) + ": " + os_error_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

// Deletes the content of removed entries and returns the bytes freed. Entries with the same digest
// and name share one file, so it stays while a kept entry names it. With a time given, files
// younger than BLOB_GRACE stay too; without one, age does not matter.
Result<std::uint64_t> delete_blobs(const fs::path& store, std::span<const Entry> removed,
                                   std::span<const Entry> kept, std::optional<TimePoint> now) {
  std::set<Pair> keep;
  for (const auto& e : kept) keep.emplace(e.sha256, e.name);
  std::uint64_t freed = 0;
  for (const auto& e : removed) {
    if (keep.contains(Pair(e.sha256, e.name))) continue;
    // An entry can carry any string in these fields, and this test keeps the unlink below inside
    // the blobs folder.
    if (!is_digest(e.sha256) || !is_safe_name(e.name)) continue;
    const fs::path p = blob_path(store, e.sha256, e.name);
    struct stat st;
    // A file that is already gone is not an error. When two removed entries share a file, the
    // second finds nothing and adds nothing to the total.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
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

// Deletes what the index does not name from blobs, and old files from tmp. It works as far as it
// can: a failed step is passed over and not reported. The result counts regular files inside
// digest folders, not stray files directly in blobs, removed subfolders or tmp files.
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
      auto dst = lstat_at(bfd, dname);
      if (!dst) continue;
      if (!S_ISDIR(dst->st_mode)) {
        // Nothing but digest folders belongs directly in blobs.
        ::unlinkat(bfd, dname.c_str(), 0);
        continue;
      }
      // Converted only for comparison with the index, whose strings are UTF-8. The calls on the
      // file system keep using the raw bytes of the name.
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
            // Younger unnamed content is left alone, so a file stored just before its index line
            // is written survives a sweep.
            if (S_ISDIR(xst->st_mode)) {
              // With an error code, a folder that cannot be removed does not throw and end the
              // sweep.
              std::error_code ec;
              fs::remove_all(blobs / dname / xname, ec);
              deleted = !ec;
            } else {
              deleted = ::unlinkat(dfd, xname.c_str(), 0) == 0;
            }
          }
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
      // Links and folders in tmp are left in place whatever their age.
      if (!st || !S_ISREG(st->st_mode)) continue;
      if (old_enough(*st, now, TMP_MAX_AGE)) ::unlinkat(tfd, name.c_str(), 0);
    }
  }
  return freed;
}

// Drops entries from the oldest on until the next one is within the age limit and the content fits
// PRUNE_MAX_BYTES, then deletes their files and sweeps. Without a store folder the outcome returns
// with ran not set here. After a failure ran is true and error is filled, but removed and freed
// are not updated.
PruneOutcome prune_store(const fs::path& store, TimePoint now) {
  PruneOutcome out;
  struct stat st;
  if (::stat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  out.ran = true;

  std::vector<Entry> entries = *read_index(store);
  // Oldest first makes the entries to drop a prefix, so a single index can split the list. It also
  // lets the newest size win in the map below. Entries with equal times keep their index order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at < b.created_at; });

  const std::uint64_t now_ms = millis_since_epoch(now);
  // Stops at 0, because a wrapped subtraction would give a huge cutoff and make nearly any entry
  // look too old.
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
    // Sizes come from the index and can be as large as the type allows. The sum sticks at
    // UINT64_MAX, since a wrapped total could look small enough to pass the limit.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }

  std::size_t cut = 0;
  // The total falls only when the last entry naming a file goes. Say it is 50 bytes over and the
  // two oldest entries share one 80-byte file: dropping the first changes nothing, dropping the
  // second takes off 80, and the loop stops unless the next entry is older than the cutoff.
  while (cut < entries.size() && (entries[cut].created_at < cutoff || total > PRUNE_MAX_BYTES)) {
    Pair key(entries[cut].sha256, entries[cut].name);
    if (--references[key] == 0) {
      std::uint64_t size = sizes[key];
      total = size > total ? 0 : total - size;
    }
    ++cut;
  }

  // Both spans point into entries, which must not be changed or resized while they are in use.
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
  // The index goes first. If deleting then fails, the leftover files are unnamed and a later sweep
  // can collect them; the reverse order could leave entries whose content is gone.
  if (auto r = append_removals(store, ids, now); !r) return failed(r.error());
  auto deleted = delete_blobs(store, removed, kept, now);
  if (!deleted) return failed(deleted.error());
  // Reads the index again. The removal lines have changed its size, so the cache misses and the
  // dropped entries no longer protect their files.
  const std::uint64_t swept = sweep(store, now);

  out.removed = removed.size();
  out.freed = *deleted + swept;
  KLOG_INFO("shared", "shared.prune", {{"removed", out.removed}, {"freed", out.freed}});
  return out;
}

void prune() {
  (void)prune_store(store_dir(), std::chrono::system_clock::now());
}

// ---- Commands -----------------------------------------------------------

nlohmann::ordered_json UsageReply::to_json() const {
  nlohmann::ordered_json j;
  j["bytes"] = bytes;
  j["files"] = files;
  return j;
}

// Bytes are measured on disk while files counts index entries, so the two can differ: two entries
// sharing one 10-byte file give 2 files and 10 bytes, and unnamed content adds bytes but no file.
UsageReply usage(const fs::path& store) {
  UsageReply out;
  const fs::path blobs = store / "blobs";
  if (auto top = list_dir(AT_FDCWD, blobs.c_str())) {
    for (const auto& dname : top->names) {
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

// Newest first. The sort works on a copy, because the cached list is shared with other callers.
nlohmann::ordered_json list(const fs::path& store) {
  std::vector<Entry> entries = *read_index(store);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at > b.created_at; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

// Removes the listed entries with their content, then reports what remains. That need not be zero
// bytes, since the sweep spares young files that no entry names.
CmdResult<UsageReply> clear(const fs::path& store, TimePoint now) {
  EntryList entries = read_index(store);
  if (!entries->empty()) {
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const auto& e : *entries) ids.push_back(e.id);
    if (auto r = append_removals(store, ids, now); !r) return fail(CommandError(r.error()));
    // No entry is kept and no time is passed, so neither sharing nor the grace period holds a file
    // back.
    auto deleted = delete_blobs(store, *entries, {}, std::nullopt);
    if (!deleted) return fail(CommandError(deleted.error()));
  }
  (void)sweep(store, now);
  return usage(store);
}

CmdResult<void> remove(const fs::path& store, const std::string& id, TimePoint now) {
  EntryList entries = read_index(store);
  auto it =
      std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.id == id; });
  // An unknown id is a success, so removing the same id twice gives the same answer.
  if (it == entries->end()) return Ok{};
  const std::string ids[] = {id};
  if (auto r = append_removals(store, ids, now); !r) return fail(CommandError(r.error()));
  // delete_blobs needs the remaining entries to see whether another one still names the same file.
  std::vector<Entry> others;
  others.reserve(entries->size() - 1);
  for (auto o = entries->begin(); o != entries->end(); ++o) {
    if (o != it) others.push_back(*o);
  }
  // The iterator stays valid because entries still holds the list read before the append.
  auto deleted = delete_blobs(store, std::span<const Entry>(&*it, 1), others, std::nullopt);
  if (!deleted) return fail(CommandError(deleted.error()));
  return Ok{};
}

// Answers JSON null when the lookup ends in not_found, which includes a malformed id. Only I/O
// errors become command errors.
CmdResult<nlohmann::json> path_of(const fs::path& store, const std::string& id) {
  auto r = lookup(store, id);
  if (r) return nlohmann::json(utf8_lossy(r->path.native()));
  if (r.error().kind == LookupError::Kind::io) return fail(CommandError(r.error().message));
  return nlohmann::json(nullptr);
}

// Passing an empty launcher brings back the built-in way of showing files.
void set_reveal_launcher(RevealLauncher launcher) {
  std::lock_guard lock(launcher_mu());
  launcher_slot() = std::move(launcher);
}

CmdResult<void> reveal(const fs::path& store, const std::string& id) {
  auto r = lookup(store, id);
  if (!r) return fail(CommandError(r.error().message));
  std::error_code ec;
  // Gives the absolute path that file_uri relies on, with links in the parent folders resolved.
  fs::path canonical = fs::canonical(r->path, ec);
  if (ec) return fail(CommandError(os_error_text(ec)));
  RevealLauncher launcher;
  {
    std::lock_guard lock(launcher_mu());
    // Copied so that the lock is free while the launcher runs; a launcher that called
    // set_reveal_launcher under the lock would deadlock.
    launcher = launcher_slot();
  }
  auto shown_ok = launcher ? launcher(canonical) : reveal_with_file_manager(canonical);
  if (!shown_ok) return fail(CommandError(shown_ok.error()));
  return Ok{};
}

// Asks the file manager over D-Bus to show the file and falls back to opening its folder with
// xdg-open. Each attempt is given 10 seconds, and the caller's thread is blocked meanwhile. If
// both fail, the error joins both reasons.
Result<void> reveal_with_file_manager(const fs::path& path) {
  ChildCommand show;
  show.program = "gdbus";
  apply_child_env(show);
  show.arg("call")
      .arg("--session")
      .arg("--dest")
      .arg("org.freedesktop.FileManager1")
      .arg("--object-path")
      .arg("/org/freedesktop/FileManager1")
      .arg("--method")
      .arg("org.freedesktop.FileManager1.ShowItems")
      .arg("['" + file_uri(path) + "']")
      .arg("''");
  std::string why;
  auto shown_ok = run_with_timeout(show, std::chrono::seconds(10));
  if (shown_ok && shown_ok->exit_code == 0) return Ok{};
  if (!shown_ok) {
    why = shown_ok.error();
  } else {
    why = trimmed(shown_ok->err);
    if (why.empty()) why = "gdbus terminou com erro";
  }

  // No file manager on the bus: open the folder instead.
  ChildCommand open;
  open.program = "xdg-open";
  apply_child_env(open);
  open.arg(path.parent_path().string());
  open.stdin_mode = ChildStdio::Null;
  open.stdout_mode = ChildStdio::Null;
  open.stderr_mode = ChildStdio::Null;
  auto child = spawn_child(open);
  if (!child) return fail(why + "; xdg-open: " + child.error());
  // The steady clock does not jump when the system time is changed, so the wait keeps its length.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child->try_wait();
    if (!status) return fail(why + "; xdg-open: " + status.error());
    // An empty status means the child is still running, and the loop polls again after a short
    // sleep.
    if (*status) {
      if ((*status)->success()) return Ok{};
      return fail(why + "; xdg-open terminou com código " +
                  std::to_string((*status)->code.value_or(-1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Some openers stay in the foreground with the window; reap it later.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  // An opener still running at the deadline counts as success, since it has not reported a
  // failure.
  return Ok{};
}

// From here on, the same operations are bound to store_dir() and, where one is needed, the current
// time.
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

}  // namespace kestrun_lib::shared_files
