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

#include "src/core/result.hpp"

namespace kestrun_lib::strict_json {


struct Document {
  nlohmann::json value;
  // Keys that occurred more than once in the outermost object.
  std::vector<std::string> repeated;
  // The same for each object element of an outermost array, by element index.
  std::map<std::size_t, std::vector<std::string>> element_repeated;
};

// White space (space, tab, line feed, carriage return) may surround the one
// value; arrays and objects nest at most max_depth levels, the outermost
// counting as the first. Errors are the decoder's description.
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
// How a value is named in error texts: "string \"x\"", "integer `-1`", "map".
std::string describe(const nlohmann::json& value);

}  // namespace kestrun_lib::strict_json
