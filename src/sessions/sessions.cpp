#include "src/sessions/sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/line_reader.hpp"
#include "core/files/paths.hpp"
#include "core/json/escape.hpp"
#include "core/system/os_error.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/sessions/line_json.hpp"
#include "src/sessions/shared_parser.hpp"
#include "src/sessions/text.hpp"

namespace kestrun::sessions {

namespace {

constexpr uint64_t kHeaderReadLimit = 524288;
constexpr size_t kFirstPromptChars = 60;
constexpr const char* kPinsFile = "session-pins.json";

// Drops the line end the reader leaves ("\n", and a "\r" before it): one of
// each, not a trim (trim_ascii_space), so the line's own bytes stay as they
// were written.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads lines from the first 512 KiB of a file; at the limit or the end of
// the file the last line may come without newline. Lines must be valid UTF-8.
// The bytes go into a buffer the caller keeps from file to file (a listing
// reads thousands), and only as far as the lines asked for need: a first
// read of one page holds the header and first prompt of most sessions.
class HeadReader {
 public:
  HeadReader(int fd, std::vector<char>& buffer) : fd_(fd), buffer_(buffer) {}

  using Status = LineReader::Status;

  // The next line, "\n" kept, as a place in the buffer: the buffer may move
  // as more is read, so lines are turned into text with `text` when used.
  struct Span {
    size_t start = 0, end = 0;
  };
  Status next(Span& line) {
    while (true) {
      const char* data = buffer_.data();
      // (An empty buffer may have no storage at all: nothing to search.)
      const void* nl = pos_ < len_ ? std::memchr(data + pos_, '\n', len_ - pos_) : nullptr;
      if (nl) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
        return take(line, end);
      }
      if (done_) {
        if (pos_ == len_) return Status::End;
        return take(line, len_);
      }
      if (!fill()) return Status::Failed;
    }
  }

  std::string_view text(Span line) const {
    return std::string_view(buffer_.data() + line.start, line.end - line.start);
  }

 private:
  static constexpr size_t kFirstRead = 4096;
  static constexpr size_t kRead = 8192;

  Status take(Span& line, size_t end) {
    line = Span{pos_, end};
    pos_ = end;
    return fast_utf8_valid(text(line)) ? Status::Line : Status::Failed;
  }

  // Reads the next piece; false on a read error.
  bool fill() {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(len_ == 0 ? kFirstRead : kRead, kHeaderReadLimit - len_));
    if (buffer_.size() < len_ + want) buffer_.resize(len_ + want);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + len_, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    len_ += static_cast<size_t>(n);
    if (n == 0 || len_ == kHeaderReadLimit) done_ = true;
    return true;
  }

  int fd_;
  std::vector<char>& buffer_;
  size_t pos_ = 0;  // where the next line starts
  size_t len_ = 0;  // bytes read
  bool done_ = false;
};

// The header line through the strict SAX reader (lines simdjson cannot hold).
std::optional<Header> parse_header_line_slow(std::string_view line) {
  static const std::vector<UniqueKeys> kWatch = {
      {{}, {"type", "id", "cwd", "title", "timestamp", "parentSession"}}};
  auto doc = parse_json_strict(line, kWatch);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return std::nullopt;
  Header h;
  h.type = type->get<std::string>();
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("id", h.id) || !optional_text("cwd", h.cwd) ||
      !optional_text("title", h.title) || !optional_text("timestamp", h.timestamp) ||
      !optional_text("parentSession", h.parent_session)) {
    return std::nullopt;
  }
  return h;
}

// Reads the first two lines and parses the header; the reader stays after them.
std::optional<HeaderInfo> read_header_with(HeadReader& reader, HeadReader::Span& second) {
  HeadReader::Span first;
  if (reader.next(first) == HeadReader::Status::Failed) return std::nullopt;
  if (reader.next(second) == HeadReader::Status::Failed) return std::nullopt;
  return parse_session_header(reader.text(first), reader.text(second));
}

// The text of a user message's content, as the first prompt reads it: a
// view of the parsed line (valid until the thread's next parse) or of
// `joined`, where the parts of a list of content are put together.
std::optional<std::string_view> user_prompt_text(std::string_view line, std::string& joined,
                                                 bool may_retry = true) {
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (number_fallback(err) && may_retry) {
    // Bounded in depth, so writing it out again cannot recurse without end.
    auto j = parse_json_bounded(line);
    if (!j) return std::nullopt;
    // Re-serialised without the oversized numbers' exact digits; only text is read.
    return user_prompt_text(j->dump(-1, ' ', false, json::error_handler_t::replace), joined, false);
  }
  if (err) return std::nullopt;
  simdjson::dom::object obj, msg;
  if (doc.get_object().get(obj) || last_field(obj, "message").get_object().get(msg)) {
    return std::nullopt;
  }
  std::string_view role;
  if (last_field(msg, "role").get_string().get(role) || role != "user") return std::nullopt;
  auto content = last_field(msg, "content");
  if (content.error()) return std::nullopt;
  std::string_view single;
  if (!content.get_string().get(single)) return single;
  simdjson::dom::array parts;
  if (content.get_array().get(parts)) return std::nullopt;
  std::string& text = joined;
  text.clear();
  bool first = true;
  for (auto part : parts) {
    simdjson::dom::object p;
    std::string_view type, t;
    if (part.get_object().get(p)) continue;
    if (last_field(p, "type").get_string().get(type) || type != "text") continue;
    if (last_field(p, "text").get_string().get(t)) continue;
    if (!first) text.push_back(' ');
    text.append(t);
    first = false;
  }
  return std::string_view(text);
}

std::string shorten_prompt(const std::string& text) {
  if (count_scalars(text) <= kFirstPromptChars) return text;
  std::string out(trim_unicode_space_end(take_scalars(text, kFirstPromptChars - 1)));
  out += "\xE2\x80\xA6";
  return out;
}

// Creates a folder with its missing parents (0777 before the umask); a folder
// that is already there is fine, anything else in the way is the error.
int create_dir_all(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    int parent = create_dir_all(dir.parent_path());
    if (parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

std::mutex& pins_lock() {
  static std::mutex lock;
  return lock;
}

std::string serialize_pins(const std::vector<std::string>& pins) {
  if (pins.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < pins.size(); ++i) {
    out += "  ";
    out += json(pins[i]).dump(-1, ' ', false, json::error_handler_t::replace);
    out += i + 1 < pins.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

// Writes the pins through the shared atomic writer: a private temporary that
// no planted link can redirect, synced and renamed over the pins file, which
// is replaced (never written through) should it be a link.
Result<void> write_pins_file(const fs::path& folder, const std::string& content) {
  auto written = write_atomic_no_follow(canonicalize_lenient(folder) / kPinsFile, content);
  if (!written) return fail(os_error_text(written.error().value()));
  return Ok{};
}

}  // namespace

std::string_view source_name(SessionSource source) {
  return source == SessionSource::App ? "app" : "windows";
}

std::optional<SessionSource> parse_source(std::string_view name) {
  if (name == "app") return SessionSource::App;
  if (name == "windows") return SessionSource::Windows;
  return std::nullopt;
}

std::optional<fs::path> windows_agent_dir() {
  auto dir = brel_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "agent";
}

std::optional<fs::path> source_agent_dir(SessionSource source) {
  if (source == SessionSource::App) return agent_dir();
  return windows_agent_dir();
}

std::optional<Header> parse_header_line(std::string_view line) {
  static const char* const kKeys[] = {"type", "id", "cwd", "title", "timestamp", "parentSession"};
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (number_fallback(err)) return parse_header_line_slow(line);
  simdjson::dom::object obj;
  if (err || doc.get_object().get(obj)) return std::nullopt;
  // simdjson keeps every occurrence of a key, so repeats are seen here.
  std::optional<simdjson::dom::element> values[6];
  for (auto field : obj) {
    for (size_t k = 0; k < 6; ++k) {
      if (field.key != kKeys[k]) continue;
      if (values[k]) return std::nullopt;
      values[k] = field.value;
    }
  }
  std::string_view type;
  if (!values[0] || values[0]->get_string().get(type)) return std::nullopt;
  Header h;
  h.type = std::string(type);
  std::optional<std::string>* outs[] = {nullptr,  &h.id,        &h.cwd,
                                        &h.title, &h.timestamp, &h.parent_session};
  for (size_t k = 1; k < 6; ++k) {
    if (!values[k] || values[k]->is_null()) continue;
    std::string_view text;
    if (values[k]->get_string().get(text)) return std::nullopt;
    *outs[k] = std::string(text);
  }
  return h;
}

std::optional<HeaderInfo> parse_session_header(std::string_view first, std::string_view second) {
  auto head = parse_header_line(first);
  if (!head) return std::nullopt;
  std::optional<std::string> title;
  if (head->type == "title") {
    auto next = parse_header_line(second);
    if (!next) return std::nullopt;
    title = head->title ? head->title : next->title;
    head = std::move(next);
  } else {
    title = head->title;
  }
  if (head->type != "session" || !head->id) return std::nullopt;
  HeaderInfo info;
  if (head->timestamp) info.started_at = parse_timestamp_ms(*head->timestamp);
  info.id = std::move(*head->id);
  info.cwd = head->cwd.value_or("");
  info.title = title.value_or("");
  info.parent_session = std::move(head->parent_session);
  return info;
}

std::optional<HeaderInfo> read_session_header(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  std::vector<char> buffer;
  HeadReader reader(opened->fd.get(), buffer);
  HeadReader::Span second;
  return read_header_with(reader, second);
}

std::optional<int64_t> parse_timestamp_ms(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  auto field = [&](size_t at, size_t len) -> std::optional<int64_t> {
    std::string_view f = text.substr(at, len);
    size_t i = 0;
    bool negative = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
      negative = f[0] == '-';
      i = 1;
    }
    if (i == f.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < f.size(); ++i) {
      if (f[i] < '0' || f[i] > '9') return std::nullopt;
      v = v * 10 + (f[i] - '0');
    }
    return negative ? -v : v;
  };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int64_t millis = 0;
  if (text.size() > 19 && text[19] == '.') {
    std::string digits;
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits.size() < 3;
         ++i) {
      digits.push_back(text[i]);
    }
    while (digits.size() < 3) digits.push_back('0');
    millis = std::stoll(digits);
  }
  int64_t y = *month < 3 ? *year - 1 : *year;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = *month >= 3 ? *month - 3 : *month + 9;
  int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t result = (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
  if (result < 0) return std::nullopt;
  return result;
}

namespace {

// What the summaries of a listing share: the buffers one file after the
// other reads into.
struct SummaryScratch {
  std::vector<char> head;
  std::string prompt;
};

// The summary of a session file already opened (and checked to be a regular
// file, `st` its status); `path` is its full name.
std::optional<SessionSummary> summarize_open_file(int fd, const struct stat& st,
                                                  std::string_view path, SessionSource source,
                                                  SummaryScratch& scratch) {
  HeadReader reader(fd, scratch.head);
  HeadReader::Span line;
  auto header = read_header_with(reader, line);
  if (!header) return std::nullopt;

  std::optional<std::string> first_prompt;
  bool seen_message = false;
  bool first = true;
  while (true) {
    if (!first) {
      if (reader.next(line) != HeadReader::Status::Line) break;
    } else if (line.start == line.end) {
      break;
    }
    first = false;
    std::string_view text = strip_line_end(reader.text(line));
    if (text.find("\"type\":\"message\"") == std::string_view::npos) continue;
    if (!header->title.empty()) {
      seen_message = true;
      break;
    }
    seen_message = true;
    if (auto prompt = user_prompt_text(text, scratch.prompt)) {
      // One scalar past the limit is enough to know the prompt must be cut.
      std::string collapsed = collapse_white_space(*prompt, kFirstPromptChars + 1);
      if (!collapsed.empty()) {
        first_prompt = shorten_prompt(collapsed);
        break;
      }
    }
  }
  if (!seen_message) return std::nullopt;

  SessionSummary s;
  s.path = fast_utf8_valid(path) ? std::string(path) : utf8_lossy(path);
  s.id = std::move(header->id);
  s.cwd = std::move(header->cwd);
  s.title = std::move(header->title);
  s.parent_session = std::move(header->parent_session);
  s.first_prompt = std::move(first_prompt);
  s.updated_at = modified_ms(st);
  s.started_at = header->started_at ? static_cast<uint64_t>(*header->started_at) : s.updated_at;
  s.size_bytes = static_cast<uint64_t>(st.st_size);
  s.source = source;
  return s;
}

// A folder being listed, read through its own descriptor so that each name
// inside is opened relative to it instead of walking the whole path again.
class FolderListing {
 public:
  // `parent` -1: `name` is a whole path.
  FolderListing(int parent, const char* name) {
    int fd = ::openat(parent < 0 ? AT_FDCWD : parent, name,
                      O_RDONLY | O_CLOEXEC | O_DIRECTORY | (parent < 0 ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (!dir_) ::close(fd);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing() {
    if (dir_) ::closedir(dir_);
  }

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }

  // The next entry other than "." and "..", none at the end or on an error.
  const struct dirent* next() {
    while (const struct dirent* entry = ::readdir(dir_)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") return entry;
    }
    return nullptr;
  }

  // The entry's type without following a link: the listing's own where it
  // reports one, else asked of the system (0 when that fails).
  mode_t type_of(const struct dirent& entry) const {
    switch (entry.d_type) {
      case DT_DIR:
        return S_IFDIR;
      case DT_REG:
        return S_IFREG;
      case DT_LNK:
        return S_IFLNK;
      case DT_UNKNOWN:
        break;
      default:
        return S_IFIFO;  // anything else is skipped like a pipe
    }
    struct stat st;
    if (::fstatat(fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace

std::optional<SessionSummary> summarize_session_file(const fs::path& path, SessionSource source) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  SummaryScratch scratch;
  return summarize_open_file(opened->fd.get(), opened->status, path.native(), source, scratch);
}

std::vector<SessionSummary> read_session_summary(const fs::path& root, SessionSource source) {
  std::vector<SessionSummary> out;
  FolderListing top(-1, root.c_str());
  if (!top.is_open()) return out;
  SummaryScratch scratch;
  // Each file's full name, as root / folder / name would join them.
  std::string path = root.native();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  const size_t root_length = path.size();
  while (const struct dirent* folder_entry = top.next()) {
    // Folders only, never a link to one.
    if (top.type_of(*folder_entry) != S_IFDIR) continue;
    FolderListing folder(top.fd(), folder_entry->d_name);
    if (!folder.is_open()) continue;
    path.resize(root_length);
    path += folder_entry->d_name;
    path.push_back('/');
    const size_t folder_length = path.size();
    while (const struct dirent* entry = folder.next()) {
      if (folder.type_of(*entry) != S_IFREG) continue;
      if (!has_jsonl_extension(entry->d_name)) continue;
      // Opened as core's open_regular_file does (never waiting on a pipe or device),
      // and never through a link put there since the listing.
      UniqueFd fd(::openat(folder.fd(), entry->d_name,
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
      if (!fd) continue;
      struct stat st;
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      path.resize(folder_length);
      path += entry->d_name;
      if (auto summary = summarize_open_file(fd.get(), st, path, source, scratch)) {
        out.push_back(std::move(*summary));
      }
    }
  }
  return out;
}

json to_json(const SessionSummary& s) {
  json j = json::object();
  j["path"] = s.path;
  j["id"] = s.id;
  j["cwd"] = s.cwd;
  j["title"] = s.title;
  j["startedAt"] = s.started_at;
  j["updatedAt"] = s.updated_at;
  j["sizeBytes"] = s.size_bytes;
  j["source"] = source_name(s.source);
  if (s.parent_session) j["parentSession"] = *s.parent_session;
  if (s.first_prompt) j["firstPrompt"] = *s.first_prompt;
  j["pinned"] = s.pinned;
  return j;
}

namespace {
void append_string(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  append_json_quoted(out, value);
}
}  // namespace

void append_summary(std::string& out, const SessionSummary& s) {
  append_string(out, "{\"path\":", s.path);
  append_string(out, ",\"id\":", s.id);
  append_string(out, ",\"cwd\":", s.cwd);
  append_string(out, ",\"title\":", s.title);
  out += ",\"startedAt\":" + std::to_string(s.started_at);
  out += ",\"updatedAt\":" + std::to_string(s.updated_at);
  out += ",\"sizeBytes\":" + std::to_string(s.size_bytes);
  append_string(out, ",\"source\":", source_name(s.source));
  if (s.parent_session) append_string(out, ",\"parentSession\":", *s.parent_session);
  if (s.first_prompt) append_string(out, ",\"firstPrompt\":", *s.first_prompt);
  out += s.pinned ? ",\"pinned\":true}" : ",\"pinned\":false}";
}

std::vector<std::string> read_pins(const fs::path& agent_folder) {
  std::vector<std::string> pins;
  auto text = read_whole_file(agent_folder / kPinsFile);
  if (!text || !utf8_valid(*text)) return pins;
  auto doc = parse_json_bounded(*text);
  if (!doc || !doc->is_array()) return pins;
  std::unordered_set<std::string> seen;
  for (auto& el : *doc) {
    if (!el.is_string()) continue;
    auto& id = el.get_ref<std::string&>();
    if (seen.insert(id).second) pins.push_back(std::move(id));
  }
  return pins;
}

void apply_pins(const fs::path& agent_folder, std::vector<SessionSummary>& summaries) {
  auto pins = read_pins(agent_folder);
  std::unordered_set<std::string> set(pins.begin(), pins.end());
  for (auto& s : summaries) s.pinned = set.count(s.id) > 0;
}

CmdResult<std::string> sessions_list_serialized(std::optional<uint64_t> limit,
                                                std::optional<bool> include_windows) {
  fs::path app_dir = agent_dir();
  auto list = read_session_summary(app_dir / "sessions", SessionSource::App);
  apply_pins(app_dir, list);

  std::vector<SessionSummary> windows;
  if (include_windows.value_or(true)) {
    if (auto dir = windows_agent_dir()) {
      windows = read_session_summary(*dir / "sessions", SessionSource::Windows);
      apply_pins(*dir, windows);
    }
  }
  if (!windows.empty()) {
    std::unordered_set<std::string> app_ids;
    for (const auto& s : list) app_ids.insert(s.id);
    for (auto& s : windows) {
      if (!app_ids.count(s.id)) list.push_back(std::move(s));
    }
  }
  // Newest first, equal times in listing order; the summaries stay where they
  // are and only their places are sorted.
  std::vector<uint32_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return list[a].updated_at > list[b].updated_at; });
  uint64_t keep = limit.value_or(500);
  if (keep < order.size()) order.resize(static_cast<size_t>(keep));

  std::string out = "[";
  for (uint32_t i : order) {
    if (out.size() > 1) out.push_back(',');
    append_summary(out, list[i]);
  }
  out.push_back(']');
  return out;
}

CmdResult<json> sessions_list(std::optional<uint64_t> limit, std::optional<bool> include_windows) {
  auto text = sessions_list_serialized(limit, include_windows);
  if (!text) return fail(std::move(text).error());
  return json::parse(*text, nullptr, false);
}

CmdResult<json> session_started_at(const std::string& path) {
  auto header = read_session_header(path);
  if (header && header->started_at) return json(*header->started_at);
  return json(nullptr);
}

CmdResult<json> session_set_pinned(const std::string& id, SessionSource source, bool pinned) {
  auto folder = source_agent_dir(source);
  if (!folder) return fail(CommandError("no Windows brel folder"));
  std::lock_guard<std::mutex> guard(pins_lock());

  if (int err = create_dir_all(*folder)) return fail(CommandError(os_error_text(err)));

  auto pins = read_pins(*folder);
  auto it = std::find(pins.begin(), pins.end(), id);
  bool present = it != pins.end();
  if (pinned == present) return json(nullptr);
  if (pinned) {
    pins.push_back(id);
  } else {
    pins.erase(it);
  }
  auto written = write_pins_file(*folder, serialize_pins(pins));
  if (!written) return fail(CommandError(written.error()));
  return json(nullptr);
}

}  // namespace kestrun::sessions
