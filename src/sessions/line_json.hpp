// Strict reading of one JSON line: exactly one document (white space around it
// allowed), nesting bounded, and, in the objects the caller names, no key
// written twice. A plain DOM parse would silently keep the last of two equal
// keys, and would build (and later walk recursively) any depth it is given.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/strict_json.hpp"

namespace kestrun::sessions {

// One watched object: the keys leading to it from the root (empty: the root
// itself) and the keys that must not repeat in it (empty: every key).
using UniqueKeys = strict_json::RepeatedKeys;

// How deep arrays and objects of a session line may nest (the outermost
// counting as the first); deeper lines are malformed. Real entries stay far
// below it, and every recursive walk over a parsed line is bounded by it.
inline constexpr size_t kMaxLineDepth = 128;

std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                const std::vector<UniqueKeys>& watched);

// A plain parse (a repeated key keeps its last value) with the depth bound.
inline std::optional<nlohmann::json> parse_json_bounded(std::string_view text) {
  return parse_json_strict(text, {});
}

}  // namespace kestrun::sessions
