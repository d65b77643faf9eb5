// Text helpers of the session readers: collapsing Unicode white space and
// counting in scalar values over text that is already valid UTF-8 (trimming
// is core's trim_unicode_space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::sessions {

// Splits at runs of white space and rejoins the words with single spaces,
// stopping once the result holds `max_scalars` scalar values.
std::string collapse_white_space(std::string_view text, size_t max_scalars = SIZE_MAX);

// The first `count` scalar values of the text (all of it when shorter).
std::string_view take_scalars(std::string_view text, size_t count);

size_t count_scalars(std::string_view text);

}  // namespace kestrun::sessions
