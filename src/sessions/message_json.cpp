/*
 * Appends the messages of session entries to a JSON text being built. For a "message" entry
 * append_entry_message() first tries to take the message's text straight from the line, then falls
 * back to parsing and writing it out. Other types go through entry_to_message() and are written in
 * a fixed key order. append_model_fields() adds the latest model and thinking level to the same
 * kind of buffer. The callers supply the surrounding punctuation.
 */
#include "src/sessions/message_json.hpp"

#include <charconv>
#include <cmath>
#include <span>
#include <unordered_set>

#include <simdjson.h>

#include "core/json/escape.hpp"
#include "src/sessions/entry_lines.hpp"
#include "src/sessions/raw_message.hpp"
#include "src/sessions/shared_parser.hpp"

namespace kestrun::sessions {

namespace {

// Writes a parsed value as compact JSON; a repeated key is written once, with
// its last value, as the document form would hold it.
void append_value(std::string& out, simdjson::dom::element el) {
  using simdjson::dom::element_type;
  // Large enough for any number written below: a 64-bit integer takes at most 20 characters, the
  // shortest form of a double at most 24.
  char digits[32];
  switch (el.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj(el);
      out.push_back('{');
      bool first = true;
      bool repeated = false;
      if (obj.size() > 1) {
        std::unordered_set<std::string_view> keys;
        // Looks for repeats first, so that the pairwise comparison below, whose cost grows with
        // the square of the key count, runs only for objects that need it.
        for (auto field : obj) repeated = repeated || !keys.insert(field.key).second;
      }
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (repeated) {
          auto later = it;
          bool overridden = false;
          for (++later; later != obj.end() && !overridden; ++later) {
            overridden = later.key() == it.key();
          }
          // Skips a key that comes again later, so the last one stays in its own place:
          // {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}.
          if (overridden) continue;
        }
        if (!first) out.push_back(',');
        first = false;
        append_json_quoted(out, it.key());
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
      append_json_quoted(out, std::string_view(el));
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
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // Writes the fewest digits that read back as the same double: 0.1 stays 0.1, while 3.0 comes
      // out as "3".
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

// Compact output. Invalid UTF-8 is replaced, since by default dump() throws on it and the answer
// would be lost.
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
    append_json_quoted(out, key);
    out.push_back(':');
    auto it = message.find(key);
    // A listed key the message lacks is written as null, and a key not listed is not written.
    append_dump(out, it == message.end() ? json(nullptr) : *it);
  }
  out.push_back('}');
}

}  // namespace

// Returns false before anything is appended, so the caller can skip the entry and go on with the
// same buffer.
bool append_entry_message(std::string& out, std::string_view type, std::string_view line) {
  if (type == "message") {
    // The short way, without building a document; when it gives nothing, the full parse below
    // decides.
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
    // The simdjson calls yield an error code that counts as true on failure, so a root that is no
    // object, a missing message and a message of another type all end here.
    if (doc.get_object().get(obj) || last_field(obj, "message").get(msg) || !msg.is_object()) {
      return false;
    }
    append_value(out, msg);
    return true;
  }
  if (!err) {
    value = to_nlohmann(doc);
  } else if (number_fallback(err)) {
    // Parses the line a second time through the slower parser, which keeps integers beyond 64
    // bits.
    value = parse_line_value(line);
  }
  if (!value) return false;
  auto message = entry_to_message(std::move(*value));
  if (!message) return false;
  // A "message" entry gets this far only by that slower route; the others are composed messages.
  if (type == "message") {
    append_dump(out, *message);
  } else {
    append_composed(out, type, *message);
  }
  return true;
}

// Each field begins with a comma, so `out` must end inside an open object that already has a
// member. A value not found adds nothing, not even null.
void append_model_fields(std::string& out, const std::vector<SessionEntry>& entries,
                         const std::vector<size_t>& order) {
  if (auto model = latest_entry_field(entries, order, "model_change", "model")) {
    out += ",\"model\":";
    append_json_quoted(out, *model);
  }
  if (auto level = latest_entry_field(entries, order, "thinking_level_change", "thinkingLevel")) {
    out += ",\"thinkingLevel\":";
    append_json_quoted(out, *level);
  }
}

}  // namespace kestrun::sessions
