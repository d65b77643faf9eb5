// Unicode text operations the statistics requests need: White_Space trimming
// and full lower-casing.
#pragma once

#include <string>
#include <string_view>

#include "src/core/text/unicode_space.hpp"

namespace kestrun_lib {

// `text` without leading / trailing White_Space characters (valid UTF-8 in).
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);

// Full Unicode lower-casing (language-neutral), e.g. "ẞ" → "ß", "İ" → "i̇".
std::string to_lower_full(std::string_view text);

}  // namespace kestrun_lib
