// The process's limit on open files. Desktop sessions start programs with a
// soft limit of 1,024 while the hard limit is far higher; a program that
// serves peers raises its soft limit once at start-up so that connections
// cannot starve its own file work.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

struct FileLimit {
  std::uint64_t soft = 0;  // RLIM_INFINITY reads as UINT64_MAX
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard limit and returns both as they stand
// afterwards (unchanged when the system refuses).
FileLimit raise_file_limit();

// The current limits.
FileLimit file_limit();

// The soft limit as a short text for the log ("1048576", "unlimited").
std::string file_limit_text(const FileLimit& limit);

}  // namespace kestrun
