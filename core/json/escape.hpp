// JSON string escaping shared by every module that writes JSON text by hand
// (log lines, agent events, transcripts, statistics replies).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun {

// The length of the run of bytes at the front of [p, p + n) that JSON leaves
// as they are (no control byte, quote or backslash); may stop early at a
// block that holds one.
std::size_t json_plain_prefix(const char* p, std::size_t n);

// Appends `text` JSON-escaped, without the surrounding quotes: quote,
// backslash and control characters escaped (\b \f \n \r \t, else \u00xx);
// everything else, non-ASCII included, as it is. `text` should be valid UTF-8.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string: append_json_escaped between quotes.
void append_json_quoted(std::string& out, std::string_view text);

// Whether every byte of `text` is ASCII.
bool ascii_only(std::string_view text);

// Appends the JSON text `json` with every non-ASCII character written as a
// \u escape (a surrogate pair beyond the basic plane): the same value in
// plain ASCII, which a web page holds (and parses) at one byte a character
// where any other character would make it two. Non-ASCII bytes can only sit
// inside strings, so the escapes are always in place. `json` should be valid
// UTF-8; a byte that does not start a valid character becomes U+FFFD.
void append_json_as_ascii(std::string& out, std::string_view json);

}  // namespace kestrun
