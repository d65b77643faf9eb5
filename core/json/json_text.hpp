// A JSON value as compact text, any invalid UTF-8 in its strings replaced
// rather than thrown: the text the interface, the log and the files get.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrun {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The same for the other JSON types (ordered_json keeps its keys' order).
template <class Json>
requires requires {
  typename Json::error_handler_t;
}
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrun
