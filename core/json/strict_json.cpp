/*
 * Turns JSON text into a value tree while tracking repeated keys, then gives checked access to the
 * fields of one record. parse feeds the library's SAX events to a Builder, whose stack of open
 * containers decides where each value lands and whether a repeated key is refused, noted or
 * overwritten. A callback that returns false ends the parse, and the first error text kept becomes
 * the failure. Fields reads typed values from a finished object, wording its errors through
 * missing_field, invalid_type and describe.
 */
#include "core/json/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrun::strict_json {

using kestrun::fail;
using nlohmann::json;

namespace {

// SAX builder: nlohmann's parser is iterative, so deep input cannot overflow
// the stack; we stop it at the depth limit ourselves.
class Builder {
 public:
  explicit Builder(const Options& options) : options_(options) {}

  Document doc;
  std::string error;

  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  bool number_integer(json::number_integer_t v) {
    // The lexer only reports signed integers for text with a minus sign, so a
    // zero here was "-0": keep it a double, as the text says.
    if (v == 0 && options_.wire) return put(json(-0.0)) != nullptr;
    return put(json(v)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)) != nullptr; }
  bool number_float(json::number_float_t v, const std::string&) {
    if (!std::isfinite(v) && options_.wire) return stop("number out of range");
    return put(json(v)) != nullptr;
  }
  bool string(std::string& v) { return put(json(std::move(v))) != nullptr; }
  // JSON text has no binary values, but the library's SAX interface requires the callback.
  bool binary(json::binary_t&) { return stop("unexpected binary value"); }

  bool start_object(std::size_t) {
    // Looked up before open pushes the new frame, since the match compares the path with the
    // containers enclosing this object.
    const RepeatedKeys* refuse = refusal_for_child();
    if (!open(json::object())) return false;
    stack_.back().refuse = refuse;
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& frame = stack_.back();
    // A value is stored only after its key was reported, so finding the key here means an earlier
    // member had the same name.
    if (frame.node->contains(k)) {
      if (frame.refuse) {
        const auto& keys = frame.refuse->keys;
        if (keys.empty() || std::find(keys.begin(), keys.end(), k) != keys.end())
          return stop("duplicate field `" + k + "`");
      }
      if (stack_.size() == 1) {
        note(doc.repeated, k);
      } else if (stack_.size() == 2 && stack_[0].node->is_array()) {
        // The open element was appended to the root array when it started, so its index is the
        // array's size minus one.
        note(doc.element_repeated[stack_[0].node->size() - 1], k);
      }
      if (options_.note_repeated_everywhere) note(doc.repeated_at[current_pointer()], k);
    }
    // Held until the value arrives, when put uses it to choose the slot.
    frame.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      std::string_view what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos)
        what.remove_prefix(pos + 2);
      error = std::string(what);
    }
    return false;
  }

 private:
  struct Frame {
    // Points into the tree under doc. It stays valid because only the innermost container receives
    // values, so a parent array cannot grow and move its elements while a child is open.
    json* node = nullptr;
    // The key being read (objects only).
    std::string key;
    const RepeatedKeys* refuse = nullptr;
  };

  // The JSON pointer of the innermost open object.
  std::string current_pointer() const {
    std::string pointer;
    // The last frame is the object itself, whose own key is not part of the path to it. With the
    // root's key "a/b" leading to the object, the result is "/a~1b".
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      pointer += '/';
      if (stack_[i].node->is_array()) {
        pointer += std::to_string(stack_[i].node->size() - 1);
        continue;
      }
      for (char c : stack_[i].key) {
        if (c == '~') {
          pointer += "~0";
        } else if (c == '/') {
          pointer += "~1";
        } else {
          pointer += c;
        }
      }
    }
    return pointer;
  }

  // A key seen three times is still listed once, in the order the repeats were met.
  static void note(std::vector<std::string>& list, const std::string& k) {
    if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
  }

  bool stop(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Stores a value as the root, the next array element or the member under the pending key, and
  // returns where it now lives, never null. Assigning over an existing slot is what makes the last
  // value of a repeated key win.
  json* put(json&& v) {
    if (stack_.empty()) {
      doc.value = std::move(v);
      return &doc.value;
    }
    Frame& parent = stack_.back();
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(v));
      return &parent.node->back();
    }
    json& slot = (*parent.node)[parent.key];
    slot = std::move(v);
    return &slot;
  }

  // The depth is tested before anything is stored. With a limit of 2, "[[1]]" passes, but a third
  // "[" finds two frames open and stops; scalars do not count.
  bool open(json&& v) {
    if (options_.max_depth > 0 && static_cast<int>(stack_.size()) >= options_.max_depth)
      return stop("recursion limit exceeded");
    json* node = put(std::move(v));
    stack_.push_back(Frame{node, {}, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The refusal that applies to an object about to open, by the keys leading
  // to it from the root (an array on the way matches none).
  const RepeatedKeys* refusal_for_child() const {
    // The first entry that matches wins. An empty path matches only while the stack is empty,
    // which is the root; {"a", "b"} needs two open objects whose pending keys are "a" and "b".
    for (const auto& r : options_.refuse_repeated) {
      if (r.path.size() != stack_.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < stack_.size() && match; ++i)
        match = !stack_[i].node->is_array() && stack_[i].key == r.path[i];
      if (match) return &r;
    }
    return nullptr;
  }

  // Only a reference, so the options must outlive the builder.
  const Options& options_;
  std::vector<Frame> stack_;
};

}  // namespace

Result<Document> parse(std::string_view text, int max_depth) {
  Options options;
  options.max_depth = max_depth;
  return parse(text, options);
}

Result<Document> parse(std::string_view text, const Options& options) {
  // nlohmann skips a leading byte-order mark; JSON texts on the wire must not
  // carry one.
  if (options.wire && text.starts_with("\xEF\xBB\xBF"))
    return fail("expected value at line 1, column 1 (byte-order mark)");
  Builder b(options);
  // The last two arguments make text after the value an error and disallow comments.
  bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.doc);
}

namespace {

// Shortest round-trip text; a whole number keeps a ".0" so it reads as a
// floating-point value.
std::string shortest_float_text(double d) {
  // Handled before the ".0" rule below, which would otherwise turn "inf" into "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // 3 becomes "3.0", while "0.5" and "1e+30" already read as floating point.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const json& v, FloatText floats) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" +
             (floats == FloatText::shortest ? shortest_float_text(v.get<double>()) : v.dump()) +
             "`";
    case json::value_t::string:
      // Replacing invalid UTF-8 keeps the building of an error text from throwing.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const json& value, std::string_view expected) {
  // The library counts unsigned numbers as integers too, so the second test singles out signed
  // ones: -1 for a u64 is an "invalid value", 1.5 an "invalid type".
  const char* what = value.is_number_integer() && !value.is_number_unsigned() ? "invalid value: "
                                                                              : "invalid type: ";
  return what + describe(value) + ", expected " + std::string(expected);
}

// The typed readers do not look at repeated_, so a caller that wants repeats refused has to call
// this itself.
Result<void> Fields::check_once(std::initializer_list<std::string_view> keys) const {
  for (std::string_view k : keys)
    if (std::find(repeated_.begin(), repeated_.end(), k) != repeated_.end())
      return fail("duplicate field `" + std::string(k) + "`");
  return kestrun::Ok{};
}

// The pointer refers into the record object and lives no longer than it. A value that is not an
// object has no members, so every key reads as absent.
const json* Fields::find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

Result<std::uint64_t> Fields::u64(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(missing_field(key));
  // Parsed whole numbers without a minus sign are stored as unsigned. 1.0 is refused, as is a
  // number above the 64-bit range, which the library reads as floating point.
  if (!v->is_number_unsigned()) return fail(invalid_type(*v, "u64"));
  return v->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> Fields::opt_u64(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  if (!v->is_number_unsigned()) return fail(invalid_type(*v, "u64"));
  return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
}

Result<std::string> Fields::str(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(missing_field(key));
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Fields::opt_str(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Fields::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(missing_field(key));
  if (!v->is_boolean()) return fail(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

}  // namespace kestrun::strict_json
