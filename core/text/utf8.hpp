// UTF-8 helpers shared by every module that turns outside bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// Valid UTF-8 stays as it is; each maximal invalid subpart becomes one U+FFFD
// (the same rule as the common "lossy" decoders).
std::string utf8_lossy(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// For text that arrives in pieces: the length of the longest valid prefix,
// and whether the bytes after it are only the start of one character cut
// short by the end of the input (a later piece may complete it).
struct Utf8Scan {
  size_t valid = 0;
  bool incomplete_tail = false;
};
Utf8Scan utf8_scan(std::string_view bytes);

}  // namespace kestrun
