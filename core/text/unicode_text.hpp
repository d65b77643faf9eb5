// Unicode text operations: White_Space trimming and splitting, and full
// lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text/unicode_space.hpp"

namespace kestrun {

// `text` without leading / trailing White_Space characters (valid UTF-8 in).
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
// The non-empty words of `text` between runs of White_Space (valid UTF-8 in).
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Full Unicode lower-casing (language-neutral), e.g. "ẞ" → "ß", "İ" → "i̇".
std::string to_lower_full(std::string_view text);

}  // namespace kestrun
