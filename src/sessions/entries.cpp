// Opening and reading session files line by line, the entry lines of the
// conversation tree, their messages, and the tail and transcript commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "src/sessions.hpp"
#include "src/sessions/text.hpp"
#include "src/utf8.hpp"

namespace kestrun_lib::sessions {

namespace {

constexpr uint64_t kLookBack = 1048576;
constexpr const char* kOpenFailed = "Não foi possível abrir a sessão: ";
constexpr const char* kReadFailed = "Não foi possível ler a sessão: ";

bool is_displayable(std::string_view type) {
  return type == "message" || type == "compaction" || type == "custom_message" ||
         type == "branch_summary" || type == "model_change" || type == "thinking_level_change";
}

// One parser per thread: its buffers are reused from line to line.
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

// Numbers simdjson cannot hold (integers beyond 64 bits) are left to the
// slower parser, which keeps them as floating-point numbers.
bool number_fallback(simdjson::error_code err) {
  return err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE;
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

std::optional<SessionEntry> entry_from_object(simdjson::dom::object obj, std::string_view line) {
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
    e.line = std::string(line);
  }
  return e;
}

std::optional<SessionEntry> entry_from_json(const json& doc, std::string_view line) {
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
    e.line = std::string(line);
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

std::optional<SessionEntry> parse_session_entry(std::string_view line) {
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (number_fallback(err)) {
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    return entry_from_json(j, line);
  }
  if (err) return std::nullopt;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  return entry_from_object(obj, line);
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

CmdResult<json> session_transcript(const std::string& path) {
  auto opened = open_session_file(path);
  if (!opened) return fail(CommandError(opened.error()));
  std::vector<SessionEntry> entries;
  uint64_t counted = 0;
  {
    SessionFile file = std::move(*opened);
    while (auto line = read_complete_line(file, counted)) {
      if (auto entry = parse_session_entry(*line)) entries.push_back(std::move(*entry));
    }
  }

  std::vector<size_t> path_order;
  if (!entries.empty()) {
    std::unordered_map<std::string_view, size_t> by_id;
    by_id.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) by_id[entries[i].id] = i;

    const SessionEntry& last = entries.back();
    std::optional<size_t> leaf;
    if (last.active_leaf_id) {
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
    }
    if (leaf) {
      path_order.push_back(*leaf);
      while (path_order.size() < entries.size()) {
        const SessionEntry& at = entries[path_order.back()];
        if (!at.parent_id) break;
        auto it = by_id.find(*at.parent_id);
        if (it == by_id.end()) break;
        path_order.push_back(it->second);
      }
      std::reverse(path_order.begin(), path_order.end());
    }
  }

  json messages = json::array();
  std::unordered_set<size_t> used;
  for (size_t i : path_order) {
    if (!entries[i].has_value() || !used.insert(i).second) continue;
    if (auto value = entries[i].value()) {
      if (auto msg = entry_to_message(std::move(*value))) messages.push_back(std::move(*msg));
    }
  }
  json out = {{"messages", std::move(messages)}, {"offset", counted}};
  add_model_fields(out, entries, path_order);
  return out;
}

}  // namespace kestrun_lib::sessions
