// The one wildcard matcher: window labels, local-file names and the like.
#pragma once

#include <string_view>

namespace kestrun_lib {

// One name against a pattern where '*' matches any run of bytes and '?' one
// byte (no separators involved).
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace kestrun_lib
