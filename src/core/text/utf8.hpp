// UTF-8 helpers shared by every module that turns outside bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace kestrun_lib {

// Valid UTF-8 stays as it is; each maximal invalid subpart becomes one U+FFFD
// (the same rule as the common "lossy" decoders).
std::string utf8_lossy(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

}  // namespace kestrun_lib
