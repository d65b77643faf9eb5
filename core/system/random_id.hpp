// Random identifiers from the system's secure random source.
#pragma once

#include <string>

namespace kestrun {

// A version-4 UUID in hyphenated lower-case form (36 characters).
std::string uuid_v4();

}  // namespace kestrun
