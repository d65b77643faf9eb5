// The read loop behind every whole-file read: the caller opens the file its
// own way (no links, not blocking on a pipe, ...) and this reads it out.
#pragma once

#include <string>

#include "src/core/result.hpp"

namespace kestrun_lib {

// Appends what is left of `fd` to `out`; the errno of a failed read (the
// bytes read before it stay in `out`).
Result<void, int> read_to_end(int fd, std::string& out);

}  // namespace kestrun_lib
