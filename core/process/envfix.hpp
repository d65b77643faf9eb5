// Start-up fixes of the process's own environment. Both functions run first
// in `run`, while the process still has a single thread.
#pragma once

#include <string>

namespace kestrun {

// Writes to a pipe whose reader has gone then fail with EPIPE instead of
// ending the application.
void ignore_sigpipe();

// Applies the fixes and returns the launcher line ("appimage env fixed: …",
// without newline), empty when nothing of the launcher was changed. A
// variable that cannot be changed ends the program.
std::string apply_process_env_fixes();

// apply_process_env_fixes, writing its line (if any) to standard error.
void fix_process_env();

}  // namespace kestrun
