/*
 * Turns JSON into one line of text and reads members by type, giving the fallback or false for a
 * non-object, a missing key or a wrong type, so callers can skip those checks.
 */
#include "json_fields.hpp"

namespace standin {

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text_of(const json& value, const char* key, const std::string& fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_of(const json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace standin
