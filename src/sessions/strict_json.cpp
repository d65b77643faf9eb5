#include "src/sessions/strict_json.hpp"

#include <algorithm>

namespace kestrun_lib::sessions {

namespace {
using json = nlohmann::json;

// Builds the document like the library's own DOM builder, refuses a repeated
// key inside a watched object and stops at the depth bound. The library's
// parser itself keeps an explicit stack, so deep input cannot overflow ours.
class StrictBuilder {
 public:
  explicit StrictBuilder(const std::vector<UniqueKeys>& watched) : watched_(watched) {}

  json result;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxLineDepth) return false;
    Frame f;
    f.node = put(json::object());
    f.watch = watch_for_child();
    stack_.push_back(std::move(f));
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.watch) {
      const auto& keys = f.watch->keys;
      bool counted = keys.empty() || std::find(keys.begin(), keys.end(), k) != keys.end();
      if (counted && f.node->contains(k)) return false;
    }
    f.key = k;
    f.slot = &(*f.node)[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxLineDepth) return false;
    Frame f;
    f.node = put(json::array());
    f.is_array = true;
    stack_.push_back(std::move(f));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    json* node = nullptr;
    json* slot = nullptr;
    std::string key;
    bool is_array = false;
    const UniqueKeys* watch = nullptr;
  };

  // Stores a value where the parser stands and returns it.
  template <class V>
  json* put(V&& v) {
    if (stack_.empty()) {
      result = json(std::forward<V>(v));
      return &result;
    }
    Frame& f = stack_.back();
    if (f.is_array) {
      f.node->push_back(json(std::forward<V>(v)));
      return &f.node->back();
    }
    *f.slot = json(std::forward<V>(v));
    return f.slot;
  }
  json* put(json&& v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Frame& f = stack_.back();
    if (f.is_array) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  // The watch of an object about to open, from the keys leading to it.
  const UniqueKeys* watch_for_child() const {
    for (const auto& w : watched_) {
      if (w.path.size() != stack_.size()) continue;
      bool match = true;
      for (size_t i = 0; i < stack_.size() && match; ++i) {
        match = !stack_[i].is_array && stack_[i].key == w.path[i];
      }
      if (match) return &w;
    }
    return nullptr;
  }

  const std::vector<UniqueKeys>& watched_;
  std::vector<Frame> stack_;
};
}  // namespace

std::optional<json> parse_json_strict(std::string_view text,
                                      const std::vector<UniqueKeys>& watched) {
  StrictBuilder builder(watched);
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return std::move(builder.result);
}

}  // namespace kestrun_lib::sessions
