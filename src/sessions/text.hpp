// Text helpers of the session readers: Unicode white space and counting in
// scalar values over text that is already valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun_lib::sessions {

// Splits at runs of white space and rejoins the words with single spaces,
// stopping once the result holds `max_scalars` scalar values.
std::string collapse_white_space(std::string_view text, size_t max_scalars = SIZE_MAX);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// The first `count` scalar values of the text (all of it when shorter).
std::string_view take_scalars(std::string_view text, size_t count);

size_t count_scalars(std::string_view text);

// The text without leading white space.
std::string_view trim_start_white_space(std::string_view text);

// The text without trailing white space.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace kestrun_lib::sessions
