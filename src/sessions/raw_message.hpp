// The raw text of a message entry's `message` object, copied from the line as
// the file holds it instead of being parsed and written again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrun::sessions {

// The text of a message entry's `message` object exactly as the file holds it
// (the last `message` key counts). The line was checked as JSON when it was
// first read; none sends the line through the full parse instead.
// `room`: the bytes readable from the line's start; with simdjson's padding
// among them the line is read in place, else from a copy.
std::optional<std::string_view> raw_message(std::string_view line, size_t room = 0);

// A light scan over a line already checked as one JSON object: the raw text
// of its top-level `message` value. Strings are skipped with memchr, so a
// line costs little more than reading it. None when the scan cannot be sure
// it gives what raw_message would (a key written with escapes, a `message`
// that is not an object, anything unexpected): the caller then takes that road.
std::optional<std::string_view> scan_raw_message(std::string_view line);

}  // namespace kestrun::sessions
