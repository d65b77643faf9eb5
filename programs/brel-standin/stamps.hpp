// The times and random identifiers the stand-in stamps on frames and entries.
#pragma once

#include <cstddef>
#include <string>

namespace standin {

// The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso_now();

// Milliseconds since the epoch.
long long now_ms();

// `bytes` random bytes as lower-case hexadecimal (entry and record ids).
std::string random_hex(std::size_t bytes);

// 16 random bytes in the 8-4-4-4-12 form of a UUID (session ids).
std::string uuid();

}  // namespace standin
