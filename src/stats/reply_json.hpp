// The statistics replies' JSON text: compact, object keys in byte order, reals
// in their shortest round-trip form with a decimal point or an exponent
// ("1.0", "0.25", "1e-7"), which nlohmann's own dump does not give.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrun::stats {

// A real as a JSON number: whole and below 2^53 in magnitude gives an integer,
// not finite gives null, anything else the real itself.
nlohmann::json json_number(double x);

// Shortest text that reads back to the same finite double, always holding a
// "." or an exponent: 1.0, 0.25, 123.5, 1e-7, 1.5e300, 10000000000000000.0.
std::string format_real(double x);

// Compact reply text of a value. Objects come out with their keys in ascending
// byte order; non-finite reals as null; strings escaped as RFC 8259 requires,
// with text outside ASCII left as UTF-8 (invalid bytes become U+FFFD).
std::string reply_text(const nlohmann::json& value);
void append_reply_text(std::string& out, const nlohmann::json& value);

// A real as reply text, as reply_text writes json_number(x).
void append_reply_number(std::string& out, double x);

// A string as reply text (quoted and escaped as reply_text writes strings).
void append_reply_string(std::string& out, std::string_view text);

// A reply its handler has already written as reply text (large replies skip
// the JSON value); reply_text writes it out as it stands.
nlohmann::json raw_reply(std::string text);
// The text of a value made by raw_reply, to be taken over whole; none for any
// other value.
std::string* raw_reply_text(nlohmann::json& value);

}  // namespace kestrun::stats
