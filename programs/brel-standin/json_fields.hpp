// The JSON type of every frame and file the stand-in handles, and lookups
// that never throw: agent files and requests are outside input.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace standin {

using json = nlohmann::ordered_json;

// One line of JSON text; invalid UTF-8 (a path, a cut title) is replaced
// instead of ending the program.
std::string compact(const json& value);

// A member of an object when it is a string, else `fallback`.
std::string text_of(const json& value, const char* key, const std::string& fallback = "");

// A member of an object when it is the boolean true.
bool flag_of(const json& value, const char* key);

}  // namespace standin
