/*
 * Locates the top-level `message` object in one line of JSON and returns a view of its bytes,
 * without building a tree. scan_raw_message steps over keys and values by hand and gives up at the
 * first surprise, while raw_message lets simdjson's on-demand parser walk the fields. Both read to
 * the end of the outer object, since a later `message` replaces an earlier one.
 */
#include "src/sessions/raw_message.hpp"

#include <cstring>
#include <string>

#include <simdjson.h>

#include "src/sessions/line_json.hpp"

namespace kestrun::sessions {

namespace {

// The scan behind scan_raw_message.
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
      // `key_end` is just past the closing quote, so both quotes come off: in `{"id":1}`, i = 1
      // and key_end = 5 give length 2.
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
      // A quote closes the string only after an even run of backslashes: `\"` has one and goes on,
      // `\\"` has two and ends.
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
      // One counter serves both bracket kinds, enough for a line already checked as JSON:
      // `{"a":[1]}` counts 1, 2, 1, 0. Strings are jumped whole, so brackets inside them don't
      // count.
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

}  // namespace

std::optional<std::string_view> raw_message(std::string_view line, size_t room) {
  thread_local simdjson::ondemand::parser parser = [] {
    simdjson::ondemand::parser p;
    if (p.allocate(65536, kMaxLineDepth) != simdjson::SUCCESS) return simdjson::ondemand::parser();
    return p;
  }();
  // When the line is copied, the returned view points in here and lasts only until this thread's
  // next copying call.
  thread_local std::string padded;
  if (room < line.size() + simdjson::SIMDJSON_PADDING) {
    // Reserving before the assign makes the capacity cover the padding simdjson may read past the
    // text.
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
    // Keys are compared unescaped, so this finds the escaped spellings the scan refuses.
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "message") continue;
    simdjson::ondemand::object msg;
    std::string_view raw;
    if (field.value().get_object().get(msg) || msg.raw_json().get(raw)) return std::nullopt;
    found = raw;
  }
  return found;
}

std::optional<std::string_view> scan_raw_message(std::string_view line) {
  return RawMessageScan(line).run();
}

}  // namespace kestrun::sessions
