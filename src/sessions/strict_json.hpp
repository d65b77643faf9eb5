// Strict reading of one JSON line: exactly one document (white space around it
// allowed) and, in the objects the caller names, no key written twice. A plain
// DOM parse would silently keep the last of two equal keys.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrun_lib::sessions {

// One watched object: the keys leading to it from the root (empty: the root
// itself) and the keys that must not repeat in it (empty: every key).
struct UniqueKeys {
  std::vector<std::string> path;
  std::vector<std::string> keys;
};

std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                const std::vector<UniqueKeys>& watched);

}  // namespace kestrun_lib::sessions
