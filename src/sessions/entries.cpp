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
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "src/core/json/escape.hpp"
#include "src/core/memory/large_buffer.hpp"
#include "src/core/process/os_error.hpp"
#include "src/core/text/utf8.hpp"
#include "src/sessions/sessions.hpp"
#include "src/sessions/simd.hpp"
#include "src/sessions/strict_json.hpp"
#include "src/sessions/text.hpp"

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
  return parse_json_bounded(line);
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

constexpr std::string_view kResetReply = R"({"messages":[],"offset":0,"reset":true})";

}  // namespace

simdjson::dom::parser& line_parser() {
  thread_local simdjson::dom::parser parser;
  // The depth bound stays with the parser when it later grows for longer lines.
  thread_local bool bounded = parser.allocate(65536, kMaxLineDepth) == simdjson::SUCCESS;
  (void)bounded;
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

Result<UniqueFd> open_regular_file(std::string_view path, struct stat* status) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(std::string("file name contained an unexpected NUL byte"));
  }
  std::string p(path);
  // O_NONBLOCK only keeps the open from waiting; on a regular file it changes
  // nothing, and anything else is refused below.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  if (status) *status = st;
  return fd;
}

Result<SessionFile> open_session_file(std::string_view path) {
  if (path.size() < 6 || path.substr(path.size() - 6) != ".jsonl") {
    return fail(std::string("O arquivo de sessão deve terminar em .jsonl"));
  }
  auto fd = open_regular_file(path);
  if (!fd) return fail(kOpenFailed + fd.error());
  return SessionFile(fd->release());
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
    auto j = parse_json_bounded(line);
    if (!j) return std::nullopt;
    return entry_from_json(*j, line, keep);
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

// ---- session_transcript ----

namespace {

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
// `room`: the bytes readable from the line's start; with simdjson's padding
// among them the line is read in place, else from a copy.
std::optional<std::string_view> raw_message(std::string_view line, size_t room = 0) {
  thread_local simdjson::ondemand::parser parser = [] {
    simdjson::ondemand::parser p;
    if (p.allocate(65536, kMaxLineDepth) != simdjson::SUCCESS) return simdjson::ondemand::parser();
    return p;
  }();
  thread_local std::string padded;
  if (room < line.size() + simdjson::SIMDJSON_PADDING) {
    padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(line);
    line = padded;
    room = padded.capacity();
  }
  simdjson::padded_string_view view(line.data(), line.size(), room);
  simdjson::ondemand::document doc;
  if (parser.iterate(view).get(doc)) return std::nullopt;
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

// A light scan over a line already checked as one JSON object: the raw text
// of its top-level `message` value. Strings are skipped with memchr, so a
// line costs little more than reading it. None when the scan cannot be sure
// it gives what raw_message would (a key written with escapes, a `message`
// that is not an object, anything unexpected): the caller then takes that road.
class RawMessageScan {
 public:
  explicit RawMessageScan(std::string_view line) : s_(line) {}

  std::optional<std::string_view> run() {
    size_t i = skip_space(0);
    if (i >= s_.size() || s_[i] != '{') return std::nullopt;
    i = skip_space(i + 1);
    std::optional<std::string_view> found;
    if (i < s_.size() && s_[i] == '}') return std::nullopt;
    while (true) {
      if (i >= s_.size() || s_[i] != '"') return std::nullopt;
      size_t key_end = skip_string(i);
      if (key_end == kNone) return std::nullopt;
      std::string_view key = s_.substr(i + 1, key_end - i - 2);
      if (key.find('\\') != std::string_view::npos) return std::nullopt;
      i = skip_space(key_end);
      if (i >= s_.size() || s_[i] != ':') return std::nullopt;
      i = skip_space(i + 1);
      size_t value_end = skip_value(i);
      if (value_end == kNone) return std::nullopt;
      if (key == "message") {
        if (s_[i] != '{') return std::nullopt;
        found = s_.substr(i, value_end - i);
      }
      i = skip_space(value_end);
      if (i >= s_.size()) return std::nullopt;
      if (s_[i] == '}') return found;
      if (s_[i] != ',') return std::nullopt;
      i = skip_space(i + 1);
    }
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;

  size_t skip_space(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // Just after the string whose opening quote is at `i`.
  size_t skip_string(size_t i) const {
    size_t from = i + 1;
    while (true) {
      const void* q = std::memchr(s_.data() + from, '"', s_.size() - from);
      if (!q) return kNone;
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      size_t slashes = 0;
      while (at - slashes > i + 1 && s_[at - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return at + 1;
      from = at + 1;
    }
  }

  // Just after the value that starts at `i`.
  size_t skip_value(size_t i) const {
    if (i >= s_.size()) return kNone;
    char c = s_[i];
    if (c == '"') return skip_string(i);
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (i < s_.size()) {
        c = s_[i];
        if (c == '"') {
          i = skip_string(i);
          if (i == kNone) return kNone;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      return kNone;
    }
    while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' &&
           s_[i] != '\t' && s_[i] != '\n' && s_[i] != '\r') {
      ++i;
    }
    return i;
  }

  std::string_view s_;
};

void append_dump(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A composed message (compaction, custom message, branch summary) with its
// keys in the order the interface reads them.
void append_composed(std::string& out, std::string_view type, const json& message) {
  static constexpr std::string_view kCustom[] = {"role",    "customType", "content",
                                                 "display", "details",    "timestamp"};
  static constexpr std::string_view kNoted[] = {"role", "display", "content", "timestamp"};
  std::span<const std::string_view> keys(kNoted);
  if (type == "custom_message") keys = kCustom;
  out.push_back('{');
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, key);
    out.push_back(':');
    auto it = message.find(key);
    append_dump(out, it == message.end() ? json(nullptr) : *it);
  }
  out.push_back('}');
}

// Appends the interface message of one displayable entry line; false, with
// nothing appended, when the entry yields none. The agent's own message
// records go out as the file holds them, keys in their stored order.
bool append_entry_message(std::string& out, std::string_view type, std::string_view line) {
  if (type == "message") {
    if (auto raw = raw_message(line)) {
      out += *raw;
      return true;
    }
  }
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  std::optional<json> value;
  if (!err && type == "message") {
    // Written out minified, a repeated key once with its last value.
    simdjson::dom::object obj;
    simdjson::dom::element msg;
    if (doc.get_object().get(obj) || last_field(obj, "message").get(msg) || !msg.is_object()) {
      return false;
    }
    append_value(out, msg);
    return true;
  }
  if (!err) {
    value = to_nlohmann(doc);
  } else if (number_fallback(err)) {
    value = parse_line_value(line);
  }
  if (!value) return false;
  auto message = entry_to_message(std::move(*value));
  if (!message) return false;
  if (type == "message") {
    append_dump(out, *message);
  } else {
    append_composed(out, type, *message);
  }
  return true;
}

// `model` and `thinkingLevel` of the entries in `order`, when they set them.
void append_model_fields(std::string& out, const std::vector<SessionEntry>& entries,
                         const std::vector<size_t>& order) {
  if (auto model = latest_entry_field(entries, order, "model_change", "model")) {
    out += ",\"model\":";
    append_escaped(out, *model);
  }
  if (auto level = latest_entry_field(entries, order, "thinking_level_change", "thinkingLevel")) {
    out += ",\"thinkingLevel\":";
    append_escaped(out, *level);
  }
}

// The entries of a whole file and the active path through them. The file stays
// open so that message lines can be read again from the same file.
struct Transcript {
  SessionFile file;
  std::vector<SessionEntry> entries;
  std::vector<size_t> path;
  uint64_t offset = 0;
};

// Calls fn(line, offset, room) for every complete line of the file from its
// current position: `line` with its newline, `offset` its place in the file,
// `room` the bytes readable from the line's start (always more than its length
// plus simdjson's padding, so it parses in place). The file is read in large
// blocks and a line is never copied, except the unfinished tail of a block,
// moved to the front for the next one. Returns the bytes of the complete
// lines; reading ends at the end of the file, at a read error, or before a
// last line without newline.
template <class Fn>
uint64_t for_each_complete_line(int fd, Fn&& fn) {
  constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
  // Reads from the page cache go as fast in 256 KiB as in megabytes, and on a
  // busy machine every fresh page costs more than the bytes it holds.
  size_t capacity = 256 << 10;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
  size_t length = 0;  // bytes held, from the first unconsumed one
  uint64_t base = 0;  // file offset of buffer[0]
  while (true) {
    if (length == capacity) {
      // One line longer than the block: the block grows to hold it.
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2 + kPadding);
      std::memcpy(bigger.get(), buffer.get(), length);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n;
    do {
      n = ::read(fd, buffer.get() + length, capacity - length);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    char* data = buffer.get();
    size_t scan = length;
    length += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* nl = std::memchr(data + scan, '\n', length - scan)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      fn(std::string_view(data + start, end - start), base + start, capacity + kPadding - start);
      start = scan = end;
    }
    std::memmove(data, data + start, length - start);
    length -= start;
    base += start;
  }
  return base;
}

bool has_composed_or_message(const SessionEntry& e) {
  return e.type && *e.type != "model_change" && *e.type != "thinking_level_change";
}

// Reads every entry of the file. With `messages`, each displayable entry's
// message is also written there as it is read, after a comma (its span is
// kept in the entry), so the file is read only once and no line is copied.
Result<Transcript> build_transcript(const std::string& path, std::string* messages = nullptr) {
  auto opened = open_session_file(path);
  if (!opened) return fail(opened.error());
  Transcript t;
  t.file = std::move(*opened);
  if (messages) {
    // Reserved pages that stay unused cost no memory; the messages rarely
    // outgrow their file.
    struct stat st;
    if (::fstat(t.file.fd(), &st) == 0 && st.st_size > 0) {
      reserve_large(*messages, messages->size() + static_cast<size_t>(st.st_size) +
                                   static_cast<size_t>(st.st_size) / 8 + 4096);
      // Entries average well over a kilobyte; growing the list by copies
      // would touch fresh memory again and again.
      t.entries.reserve(static_cast<size_t>(st.st_size) / 1024 + 16);
    }
  }
  auto add = [&](std::string_view line, uint64_t at, uint64_t length,
                 std::optional<SessionEntry> entry, size_t room, bool checked) {
    if (!entry) return;
    entry->line_offset = at;
    entry->line_length = length;
    if (messages && has_composed_or_message(*entry)) {
      messages->push_back(',');
      size_t start = messages->size();
      bool added = false;
      if (*entry->type == "message") {
        // Lines that passed the full parse as they are go through the light
        // scan; repaired or re-parsed ones through the exact reader.
        auto raw = checked ? RawMessageScan(line).run() : raw_message(line, room);
        if (raw) {
          messages->append(*raw);
          added = true;
        }
      }
      if (!added) added = append_entry_message(*messages, *entry->type, line);
      if (added) {
        entry->message_start = start;
        entry->message_length = messages->size() - start;
      } else {
        messages->resize(start - 1);
      }
    }
    t.entries.push_back(std::move(*entry));
  };
  t.offset =
      for_each_complete_line(t.file.fd(), [&](std::string_view line, uint64_t at, size_t room) {
        simdjson::dom::element doc;
        auto err = line_parser().parse(line.data(), line.size(), false).get(doc);
        if (err == simdjson::UTF8_ERROR) {
          // Invalid UTF-8 is replaced first, as every line reader here does.
          std::string text = utf8_lossy(line);
          add(text, at, line.size(), parse_entry(text, KeepLine::ModelOnly), 0, false);
          return;
        }
        if (number_fallback(err)) {
          add(line, at, line.size(), parse_entry(line, KeepLine::ModelOnly), room, false);
          return;
        }
        simdjson::dom::object obj;
        if (err || doc.get_object().get(obj)) return;
        add(line, at, line.size(), entry_from_object(obj, line, KeepLine::ModelOnly), room, true);
      });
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
  if (auto model = latest_entry_field(t.entries, t.path, "model_change", "model")) {
    out["model"] = *model;
  }
  if (auto level =
          latest_entry_field(t.entries, t.path, "thinking_level_change", "thinkingLevel")) {
    out["thinkingLevel"] = *level;
  }
  return out;
}

CmdResult<std::string> session_transcript_serialized(const std::string& path) {
  // The messages are written while the file is read; the ones on the path are
  // then moved together in place, so the answer is the one large string.
  std::string out = "{\"messages\":[";
  const size_t head = out.size();
  auto built = build_transcript(path, &out);
  if (!built) return fail(CommandError(built.error()));
  Transcript& t = *built;

  std::vector<bool> used(t.entries.size(), false);
  std::vector<size_t> shown;
  shown.reserve(t.path.size());
  bool forward = true;
  uint64_t last_start = 0;
  for (size_t i : t.path) {
    const SessionEntry& e = t.entries[i];
    if (used[i] || e.message_length == 0) continue;
    used[i] = true;
    forward = forward && e.message_start > last_start;
    last_start = e.message_start;
    shown.push_back(i);
  }
  size_t write = head;
  if (forward) {
    // Every message sits after its comma and after everything written so far.
    for (size_t i : shown) {
      const SessionEntry& e = t.entries[i];
      if (write > head) out[write++] = ',';
      std::memmove(out.data() + write, out.data() + e.message_start, e.message_length);
      write += e.message_length;
    }
    out.resize(write);
  } else {
    // A path that runs back through the file (parents written after their
    // children): copied out in path order.
    std::string ordered = out.substr(0, head);
    for (size_t i : shown) {
      const SessionEntry& e = t.entries[i];
      if (ordered.size() > head) ordered.push_back(',');
      ordered.append(out, e.message_start, e.message_length);
    }
    out = std::move(ordered);
  }
  out += "],\"offset\":" + std::to_string(t.offset);
  append_model_fields(out, t.entries, t.path);
  out += "}";
  return out;
}

// ---- session_tail ----

CmdResult<std::string> session_tail_serialized(const std::string& path, uint64_t offset) {
  auto opened = open_session_file(path);
  if (!opened) return fail(CommandError(opened.error()));
  SessionFile file = std::move(*opened);

  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(CommandError(kReadFailed + os_error_text(errno)));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < offset) return std::string(kResetReply);
  if (offset != 0) {
    char byte = 0;
    ssize_t n;
    do {
      n = ::pread(file.fd(), &byte, 1, static_cast<off_t>(offset - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(CommandError(kReadFailed + os_error_text(errno)));
    // A file that shrank between the size and this read has no byte there.
    if (n == 0) return std::string(kResetReply);
    if (byte != '\n') return std::string(kResetReply);
  }
  if (size == offset) {
    return "{\"messages\":[],\"offset\":" + std::to_string(offset) + ",\"reset\":false}";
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
    auto reopened = open_regular_file(path);
    int fd = reopened ? reopened->release() : -1;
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
    return std::string(kResetReply);
  }

  std::string out = "{\"messages\":[";
  bool first = true;
  for (size_t i : kept) {
    const SessionEntry& e = added[i];
    if (!e.has_value()) continue;
    size_t mark = out.size();
    if (!first) out.push_back(',');
    if (append_entry_message(out, *e.type, e.line)) {
      first = false;
    } else {
      out.resize(mark);
    }
  }
  out += "],\"offset\":" + std::to_string(offset + counted) + ",\"reset\":false";
  append_model_fields(out, added, kept);
  out.push_back('}');
  return out;
}

CmdResult<json> session_tail(const std::string& path, uint64_t offset) {
  auto text = session_tail_serialized(path, offset);
  if (!text) return fail(std::move(text).error());
  return json::parse(*text, nullptr, false);
}

}  // namespace kestrun_lib::sessions
