// Opening and reading session files line by line, the entry lines of the
// conversation tree, their messages, and the tail and transcript commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "src/sessions/sessions.hpp"
#include "src/core/json/escape.hpp"
#include "src/sessions/simd.hpp"
#include "src/sessions/text.hpp"
#include "src/core/text/utf8.hpp"

namespace kestrun_lib::sessions {

namespace {

constexpr uint64_t kLookBack = 1048576;
constexpr const char* kOpenFailed = "Não foi possível abrir a sessão: ";
constexpr const char* kReadFailed = "Não foi possível ler a sessão: ";

bool is_displayable(std::string_view type) {
  return type == "message" || type == "compaction" || type == "custom_message" ||
         type == "branch_summary" || type == "model_change" || type == "thinking_level_change";
}

// Parses a line into a JSON value. simdjson reads nearly every line; integers
// beyond 64 bits go through the slower parser, which keeps them as numbers.
std::optional<json> parse_line_value(std::string_view line) {
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (!err) return to_nlohmann(doc);
  if (!number_fallback(err)) return std::nullopt;
  json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Whether a displayable entry keeps its line in memory: the transcript keeps
// only the position of the lines that become messages and reads them again.
enum class KeepLine { Always, ModelOnly };

bool keeps_line(KeepLine keep, std::string_view type) {
  return keep == KeepLine::Always || type == "model_change" || type == "thinking_level_change";
}

std::optional<SessionEntry> entry_from_object(simdjson::dom::object obj, std::string_view line,
                                              KeepLine keep) {
  std::optional<std::string_view> type;
  std::optional<simdjson::dom::element> id, parent, leaf;
  for (auto field : obj) {
    if (field.key == "type") {
      type = field.value.is_string() ? std::optional(std::string_view(field.value)) : std::nullopt;
    } else if (field.key == "id") {
      id = field.value;
    } else if (field.key == "parentId") {
      parent = field.value;
    } else if (field.key == "activeLeafId") {
      leaf = field.value;
    }
  }
  if (type && (*type == "title" || *type == "session")) return std::nullopt;
  if (!id || !id->is_string()) return std::nullopt;
  SessionEntry e;
  e.id = std::string(std::string_view(*id));
  if (parent && parent->is_string()) e.parent_id = std::string(std::string_view(*parent));
  if (!leaf) {
    e.active_leaf_id = e.id;
  } else if (leaf->is_string()) {
    e.active_leaf_id = std::string(std::string_view(*leaf));
  }
  if (type && is_displayable(*type)) {
    e.type = std::string(*type);
    if (keeps_line(keep, *type)) e.line = std::string(line);
  }
  return e;
}

std::optional<SessionEntry> entry_from_json(const json& doc, std::string_view line, KeepLine keep) {
  if (!doc.is_object()) return std::nullopt;
  auto get = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* type = get("type");
  if (type && type->is_string() && (*type == "title" || *type == "session")) return std::nullopt;
  const json* id = get("id");
  if (!id || !id->is_string()) return std::nullopt;
  SessionEntry e;
  e.id = id->get<std::string>();
  if (const json* p = get("parentId"); p && p->is_string()) e.parent_id = p->get<std::string>();
  const json* leaf = get("activeLeafId");
  if (!leaf) {
    e.active_leaf_id = e.id;
  } else if (leaf->is_string()) {
    e.active_leaf_id = leaf->get<std::string>();
  }
  if (type && type->is_string() && is_displayable(type->get_ref<const std::string&>())) {
    e.type = type->get<std::string>();
    if (keeps_line(keep, *e.type)) e.line = std::string(line);
  }
  return e;
}

// The last string value of `key` in the line's object, if any.
std::optional<std::string> string_field(std::string_view line, std::string_view key) {
  auto value = parse_line_value(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(std::string(key));
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t round_thousands(const json& v) {
  double d = v.get<double>() / 1000.0;
  double r = std::round(d);
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

json reset_reply() {
  return json{{"messages", json::array()}, {"offset", 0}, {"reset", true}};
}

void add_model_fields(json& out, const std::vector<SessionEntry>& entries,
                      const std::vector<size_t>& order) {
  if (auto model = latest_entry_field(entries, order, "model_change", "model")) {
    out["model"] = *model;
  }
  if (auto level = latest_entry_field(entries, order, "thinking_level_change", "thinkingLevel")) {
    out["thinkingLevel"] = *level;
  }
}

}  // namespace

simdjson::dom::parser& line_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

json to_nlohmann(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      json out = json::object();
      // A repeated key keeps its last value, as a plain parse does.
      for (auto field : simdjson::dom::object(el)) {
        out[std::string(field.key)] = to_nlohmann(field.value);
      }
      return out;
    }
    case element_type::ARRAY: {
      json out = json::array();
      for (auto item : simdjson::dom::array(el)) out.push_back(to_nlohmann(item));
      return out;
    }
    case element_type::STRING:
      return json(std::string(std::string_view(el)));
    case element_type::INT64:
      return json(int64_t(el));
    case element_type::UINT64:
      return json(uint64_t(el));
    case element_type::DOUBLE:
      return json(double(el));
    case element_type::BOOL:
      return json(bool(el));
    case element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

// ---- SessionFile ----

SessionFile::SessionFile(SessionFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pos_(other.pos_), len_(other.len_) {
  std::memcpy(buffer_, other.buffer_, len_);
}

SessionFile& SessionFile::operator=(SessionFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pos_ = other.pos_;
    len_ = other.len_;
    std::memcpy(buffer_, other.buffer_, len_);
  }
  return *this;
}

SessionFile::~SessionFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SessionFile::seek(uint64_t offset) {
  pos_ = len_ = 0;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool SessionFile::read_raw_line(std::string& line) {
  line.clear();
  while (true) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_, sizeof(buffer_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buffer_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) return true;
  }
}

Result<SessionFile> open_session_file(std::string_view path) {
  if (path.size() < 6 || path.substr(path.size() - 6) != ".jsonl") {
    return fail(std::string("O arquivo de sessão deve terminar em .jsonl"));
  }
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(kOpenFailed + os_error_text(errno));
  return SessionFile(fd);
}

std::optional<std::string> read_complete_line(SessionFile& file, uint64_t& counter) {
  std::string line;
  if (!file.read_raw_line(line)) return std::nullopt;
  counter += line.size();
  if (simdjson::validate_utf8(line.data(), line.size())) return line;
  return utf8_lossy(line);
}

// ---- Entries ----

namespace {
std::optional<SessionEntry> parse_entry(std::string_view line, KeepLine keep) {
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (number_fallback(err)) {
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    return entry_from_json(j, line, keep);
  }
  if (err) return std::nullopt;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  return entry_from_object(obj, line, keep);
}
}  // namespace

std::optional<SessionEntry> parse_session_entry(std::string_view line) {
  return parse_entry(line, KeepLine::Always);
}

std::optional<json> SessionEntry::value() const {
  if (!type) return std::nullopt;
  return parse_line_value(line);
}

std::optional<json> entry_to_message(json value) {
  if (!value.is_object()) return std::nullopt;
  json timestamp = nullptr;
  if (auto it = value.find("timestamp"); it != value.end() && it->is_string()) {
    if (auto ms = parse_timestamp_ms(it->get_ref<const std::string&>())) timestamp = *ms;
  }
  auto type_it = value.find("type");
  if (type_it == value.end() || !type_it->is_string()) return std::nullopt;
  const std::string type = type_it->get<std::string>();
  if (type == "message") {
    auto it = value.find("message");
    if (it == value.end() || !it->is_object()) return std::nullopt;
    return std::move(*it);
  }
  if (type == "compaction") {
    std::string content = "Contexto compactado aqui";
    auto before = value.find("tokensBefore");
    auto after = value.find("tokensAfter");
    if (before != value.end() && before->is_number() && after != value.end() &&
        after->is_number()) {
      content += " (" + std::to_string(round_thousands(*before)) + " mil \xE2\x86\x92 " +
                 std::to_string(round_thousands(*after)) + " mil tokens)";
    }
    return json{
        {"role", "custom"}, {"display", true}, {"content", content}, {"timestamp", timestamp}};
  }
  if (type == "custom_message") {
    json out = json::object();
    out["role"] = "custom";
    for (const char* key : {"customType", "content", "display", "details"}) {
      auto it = value.find(key);
      out[key] = it == value.end() ? json(nullptr) : std::move(*it);
    }
    out["timestamp"] = timestamp;
    return out;
  }
  if (type == "branch_summary") {
    auto it = value.find("summary");
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return json{{"role", "custom"},
                {"display", true},
                {"content", "Resumo do ramo anterior: " + it->get<std::string>()},
                {"timestamp", timestamp}};
  }
  return std::nullopt;
}

std::optional<std::string> latest_entry_field(const std::vector<SessionEntry>& entries,
                                              const std::vector<size_t>& order,
                                              std::string_view type, std::string_view key) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const SessionEntry& e = entries[*it];
    if (!e.type || *e.type != type) continue;
    if (auto text = string_field(e.line, key)) return text;
  }
  return std::nullopt;
}

// ---- session_tail ----

CmdResult<json> session_tail(const std::string& path, uint64_t offset) {
  auto opened = open_session_file(path);
  if (!opened) return fail(CommandError(opened.error()));
  SessionFile file = std::move(*opened);

  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(CommandError(kReadFailed + os_error_text(errno)));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < offset) return reset_reply();
  if (offset != 0) {
    char byte = 0;
    ssize_t n;
    do {
      n = ::pread(file.fd(), &byte, 1, static_cast<off_t>(offset - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(CommandError(kReadFailed + os_error_text(errno)));
    // A file that shrank between the size and this read has no byte there.
    if (n == 0) return reset_reply();
    if (byte != '\n') return reset_reply();
  }
  if (size == offset) {
    return json{{"messages", json::array()}, {"offset", offset}, {"reset", false}};
  }
  if (!file.seek(offset)) return fail(CommandError(kReadFailed + os_error_text(errno)));

  std::vector<SessionEntry> added;
  uint64_t counted = 0;
  while (auto line = read_complete_line(file, counted)) {
    if (auto entry = parse_session_entry(*line)) added.push_back(std::move(*entry));
  }
  file = SessionFile();

  // The leaf the caller last saw: the last entry line before the offset.
  std::optional<std::string> leaf;
  bool known = false;
  if (offset > 0) {
    uint64_t start = offset > kLookBack ? offset - kLookBack : 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string window(offset - start, '\0');
      size_t got = 0;
      bool ok = true;
      while (got < window.size()) {
        ssize_t n =
            ::pread(fd, window.data() + got, window.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      if (ok) {
        std::string text = simdjson::validate_utf8(window.data(), window.size())
                               ? std::move(window)
                               : utf8_lossy(window);
        std::string_view rest(text);
        while (true) {
          size_t nl = rest.rfind('\n');
          std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
          if (auto entry = parse_session_entry(piece)) {
            leaf = entry->active_leaf_id;
            known = true;
            break;
          }
          if (nl == std::string_view::npos) break;
          rest = rest.substr(0, nl);
        }
        if (!known && offset <= kLookBack) known = true;  // reached the file's start
      }
    }
  } else {
    known = true;
  }
  if (!known && !added.empty()) leaf = added.front().parent_id;

  std::vector<size_t> kept;
  for (size_t i = 0; i < added.size(); ++i) {
    const SessionEntry& e = added[i];
    if (e.active_leaf_id == leaf) continue;
    if (e.parent_id == leaf && e.active_leaf_id && *e.active_leaf_id == e.id) {
      kept.push_back(i);
      leaf = e.id;
      continue;
    }
    return reset_reply();
  }

  json messages = json::array();
  for (size_t i : kept) {
    if (auto value = added[i].value()) {
      if (auto msg = entry_to_message(std::move(*value))) messages.push_back(std::move(*msg));
    }
  }
  json out = {{"messages", std::move(messages)}, {"offset", offset + counted}, {"reset", false}};
  add_model_fields(out, added, kept);
  return out;
}

// ---- session_transcript ----

namespace {

// The entries of a whole file and the active path through them. The file stays
// open so that message lines are read again from the same file.
struct Transcript {
  SessionFile file;
  std::vector<SessionEntry> entries;
  std::vector<size_t> path;
  uint64_t offset = 0;
};

Result<Transcript> build_transcript(const std::string& path) {
  auto opened = open_session_file(path);
  if (!opened) return fail(opened.error());
  Transcript t;
  t.file = std::move(*opened);
  while (true) {
    uint64_t at = t.offset;
    auto line = read_complete_line(t.file, t.offset);
    if (!line) break;
    if (auto entry = parse_entry(*line, KeepLine::ModelOnly)) {
      entry->line_offset = at;
      entry->line_length = t.offset - at;
      t.entries.push_back(std::move(*entry));
    }
  }
  auto& entries = t.entries;
  if (entries.empty()) return t;

  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) by_id[entries[i].id] = i;

  const SessionEntry& last = entries.back();
  std::optional<size_t> leaf;
  if (!last.active_leaf_id) return t;
  if (*last.active_leaf_id == last.id) {
    leaf = entries.size() - 1;
  } else if (auto it = by_id.find(*last.active_leaf_id); it != by_id.end()) {
    leaf = it->second;
  } else {
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].active_leaf_id && *entries[i].active_leaf_id == entries[i].id) {
        leaf = i;
        break;
      }
    }
  }
  if (!leaf) return t;
  t.path.push_back(*leaf);
  // At most as many steps as entries: a cycle of parent links ends there.
  while (t.path.size() < entries.size()) {
    const SessionEntry& at = entries[t.path.back()];
    if (!at.parent_id) break;
    auto it = by_id.find(*at.parent_id);
    if (it == by_id.end()) break;
    t.path.push_back(it->second);
  }
  std::reverse(t.path.begin(), t.path.end());
  return t;
}

// Reads byte ranges of the open file through a 1 MiB window; the path mostly
// runs forward through the file, so most lines come from the window.
class RangeReader {
 public:
  explicit RangeReader(int fd) : fd_(fd) {}

  // The line as text (invalid UTF-8 replaced), or none when it cannot be read.
  std::optional<std::string_view> line(uint64_t offset, uint64_t length) {
    if (offset < start_ || offset + length > start_ + data_.size()) {
      if (!fill(offset, std::max<uint64_t>(length, kWindow))) return std::nullopt;
      if (offset + length > start_ + data_.size()) return std::nullopt;
    }
    std::string_view raw(data_.data() + (offset - start_), length);
    if (fast_utf8_valid(raw)) return raw;
    lossy_ = utf8_lossy(raw);
    return std::string_view(lossy_);
  }

 private:
  static constexpr uint64_t kWindow = 1 << 20;

  bool fill(uint64_t offset, uint64_t length) {
    data_.resize(length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd_, data_.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        data_.clear();
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data_.resize(got);
    start_ = offset;
    return true;
  }

  int fd_;
  uint64_t start_ = 0;
  std::string data_;
  std::string lossy_;
};

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// Writes a parsed value as compact JSON; a repeated key is written once, with
// its last value, as the document form would hold it.
void append_value(std::string& out, simdjson::dom::element el) {
  using simdjson::dom::element_type;
  char digits[32];
  switch (el.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj(el);
      out.push_back('{');
      bool first = true;
      bool repeated = false;
      if (obj.size() > 1) {
        std::unordered_set<std::string_view> keys;
        for (auto field : obj) repeated = repeated || !keys.insert(field.key).second;
      }
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (repeated) {
          auto later = it;
          bool overridden = false;
          for (++later; later != obj.end() && !overridden; ++later) {
            overridden = later.key() == it.key();
          }
          if (overridden) continue;
        }
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (auto item : simdjson::dom::array(el)) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING:
      append_escaped(out, std::string_view(el));
      return;
    case element_type::INT64: {
      auto r = std::to_chars(digits, digits + sizeof digits, int64_t(el));
      out.append(digits, r.ptr);
      return;
    }
    case element_type::UINT64: {
      auto r = std::to_chars(digits, digits + sizeof digits, uint64_t(el));
      out.append(digits, r.ptr);
      return;
    }
    case element_type::DOUBLE: {
      double d = double(el);
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      auto r = std::to_chars(digits, digits + sizeof digits, d);
      std::string_view text(digits, r.ptr - digits);
      out += text;
      // Keep it a floating-point number for readers that tell the two apart.
      if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
      return;
    }
    case element_type::BOOL:
      out += bool(el) ? "true" : "false";
      return;
    case element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

// The text of a message entry's `message` object exactly as the file holds it
// (the last `message` key counts). The line was checked as JSON when it was
// first read; none sends the line through the full parse instead.
std::optional<std::string_view> raw_message(std::string_view line) {
  thread_local simdjson::ondemand::parser parser;
  thread_local std::string padded;
  padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(line);
  simdjson::ondemand::document doc;
  if (parser.iterate(simdjson::padded_string_view(padded.data(), padded.size(), padded.capacity()))
          .get(doc)) {
    return std::nullopt;
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  std::optional<std::string_view> found;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "message") continue;
    simdjson::ondemand::object msg;
    std::string_view raw;
    if (field.value().get_object().get(msg) || msg.raw_json().get(raw)) return std::nullopt;
    found = raw;
  }
  return found;
}

// Calls `emit` with each message of the path, root first.
template <class Emit>
void for_each_path_value(Transcript& t, Emit&& emit) {
  RangeReader reader(t.file.fd());
  std::vector<bool> used(t.entries.size(), false);
  for (size_t i : t.path) {
    SessionEntry& e = t.entries[i];
    if (!e.has_value() || used[i]) continue;
    used[i] = true;
    if (!e.line.empty()) {
      emit(e, std::string_view(e.line));
    } else if (auto text = reader.line(e.line_offset, e.line_length)) {
      emit(e, *text);
    }
  }
}

}  // namespace

CmdResult<json> session_transcript(const std::string& path) {
  auto built = build_transcript(path);
  if (!built) return fail(CommandError(built.error()));
  Transcript& t = *built;
  json messages = json::array();
  for_each_path_value(t, [&](const SessionEntry&, std::string_view line) {
    if (auto value = parse_line_value(line)) {
      if (auto msg = entry_to_message(std::move(*value))) messages.push_back(std::move(*msg));
    }
  });
  json out = {{"messages", std::move(messages)}, {"offset", t.offset}};
  add_model_fields(out, t.entries, t.path);
  return out;
}

CmdResult<std::string> session_transcript_serialized(const std::string& path) {
  auto built = build_transcript(path);
  if (!built) return fail(CommandError(built.error()));
  Transcript& t = *built;

  // Reserved from the lines on the path: the answer is never much larger, and
  // reserved pages that stay unused cost no memory.
  uint64_t estimate = 64;
  for (size_t i : t.path) estimate += t.entries[i].line_length + 160;
  std::string out;
  out.reserve(static_cast<size_t>(estimate));
  out += "{\"messages\":[";
  bool first = true;
  auto append_json = [&](const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  for_each_path_value(t, [&](const SessionEntry& e, std::string_view line) {
    size_t mark = out.size();
    if (!first) out.push_back(',');
    bool added = false;
    if (*e.type == "message") {
      if (auto raw = raw_message(line)) {
        out += *raw;
        first = false;
        return;
      }
    }
    simdjson::dom::element doc;
    auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
    std::optional<json> value;
    if (!err && *e.type == "message") {
      // The agent's own record goes out as it was written, minified.
      simdjson::dom::object obj;
      simdjson::dom::element msg;
      if (!doc.get_object().get(obj) && !last_field(obj, "message").get(msg) && msg.is_object()) {
        append_value(out, msg);
        added = true;
      }
    } else if (!err) {
      value = to_nlohmann(doc);
    } else if (number_fallback(err)) {
      value = parse_line_value(line);
    }
    if (value) {
      if (auto msg = entry_to_message(std::move(*value))) {
        append_json(*msg);
        added = true;
      }
    }
    if (added) {
      first = false;
    } else {
      out.resize(mark);
    }
  });
  out += "],\"offset\":" + std::to_string(t.offset);
  if (auto model = latest_entry_field(t.entries, t.path, "model_change", "model")) {
    out += ",\"model\":";
    append_json(*model);
  }
  if (auto level =
          latest_entry_field(t.entries, t.path, "thinking_level_change", "thinkingLevel")) {
    out += ",\"thinkingLevel\":";
    append_json(*level);
  }
  out += "}";
  return out;
}

}  // namespace kestrun_lib::sessions
