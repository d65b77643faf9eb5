// Strict JSON reading for records that come from phones and from our own
// files: exactly one value, bounded nesting, and repeated keys of a record
// reported instead of silently merged. Embedded values come back as
// nlohmann::json trees (sorted objects, last value of a repeated key wins).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::strict_json {

struct Document {
  nlohmann::json value;
  // Keys that occurred more than once in the outermost object.
  std::vector<std::string> repeated;
  // The same for each object element of an outermost array, by element index.
  std::map<std::size_t, std::vector<std::string>> element_repeated;
  // With Options::note_repeated_everywhere: the keys that occurred more than
  // once in each object, by the object's JSON pointer ("" for the root,
  // "/tools/0" for the first element of the root's "tools").
  std::map<std::string, std::vector<std::string>> repeated_at;
};

// Objects in which a repeated key fails the parse: the keys leading to the
// object from the root (empty: the root itself; an array on the way matches
// none) and the keys that must not repeat in it (empty: every key).
struct RepeatedKeys {
  std::vector<std::string> path;
  std::vector<std::string> keys;
};

struct Options {
  // Arrays and objects nest at most this many levels, the outermost counting
  // as the first; 0: no limit.
  int max_depth = 0;
  // A repeated key in one of these objects fails with "duplicate field `k`";
  // elsewhere the last value wins (and the root's are listed in the Document).
  std::vector<RepeatedKeys> refuse_repeated;
  // The rules for records from phones and our own files: no byte-order mark,
  // no number out of range, and "-0" kept a floating-point value. Off: the
  // library's own reading of those.
  bool wire = true;
  // Fill Document::repeated_at, for readers of nested records that refuse a
  // repeated key only among the keys they read.
  bool note_repeated_everywhere = false;
};

// White space (space, tab, line feed, carriage return) may surround the one
// value. Errors are the decoder's description.
Result<Document> parse(std::string_view text, const Options& options);
// The wire rules with a depth limit.
Result<Document> parse(std::string_view text, int max_depth);

// Reads the listed fields of one record object with the usual rules: a listed
// key given twice, a missing required key or a value of the wrong type is an
// error; keys that are not asked for are ignored.
class Fields {
 public:
  Fields(const nlohmann::json& object, const std::vector<std::string>& repeated)
      : obj_(object), repeated_(repeated) {}

  // Fails with "duplicate field `k`" when a listed key was repeated.
  Result<void> check_once(std::initializer_list<std::string_view> keys) const;

  // The value, or nullptr when absent.
  const nlohmann::json* find(std::string_view key) const;

  Result<std::uint64_t> u64(std::string_view key) const;
  // Absent and null both give nullopt.
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

 private:
  const nlohmann::json& obj_;
  const std::vector<std::string>& repeated_;
};

std::string missing_field(std::string_view key);
// "invalid type: string \"1\", expected u64" and the like.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// How a floating-point value is written by describe: as its JSON text, or as
// the shortest round-trip text with ".0" on whole numbers ("inf", "NaN").
enum class FloatText { json, shortest };
// How a value is named in error texts: "string \"x\"", "integer `-1`", "map".
std::string describe(const nlohmann::json& value, FloatText floats = FloatText::json);

}  // namespace kestrun::strict_json
