// The one strict reader of the ISO 8601 times the agent writes into its
// session files (entry times, start times in file names).
#pragma once

#include <optional>
#include <string_view>

namespace kestrun::stats {

// Milliseconds since the Unix epoch (UTC) of "YYYY-MM-DD" or
// "YYYY-MM-DDTHH:MM[:SS[.fff…]](Z|±HH:MM)"; none for any other text. The day
// is not checked against the month (2024-02-31 is 2024-03-02) and 24:00 is
// accepted.
std::optional<double> parse_iso_timestamp(std::string_view text);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before).
long long days_from_civil(long long year, unsigned month, unsigned day);

}  // namespace kestrun::stats
