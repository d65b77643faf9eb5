// The pseudo-terminal layer: a master/slave pair of a given size, resizing,
// and the handle that hangs up a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::terminal {

// The smallest terminal handed to a shell.
inline constexpr std::uint16_t kMinRows = 2;
inline constexpr std::uint16_t kMinCols = 10;

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;  // for the child only; close it once the child holds it
};

// Opens a pair of max(rows, 2) rows by max(cols, 10) columns. Both ends are
// close-on-exec and above the standard streams. Error: the errno.
Result<PtyPair, int> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size with the same floors (pixel sizes 0).
Result<void, int> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// Another close-on-exec descriptor of the same open file. Error: the errno.
Result<UniqueFd, int> duplicate_fd(int fd);

// Ends a shell with the hang-up signal, without waiting or escalating. It
// signals through the process descriptor, so once the shell has been reaped
// it reaches nothing, never a process that got the same pid later.
class ShellKiller {
 public:
  ShellKiller() = default;
  // `pidfd` may be empty where the system has none; `pid` is then used.
  ShellKiller(UniqueFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

  Result<void, int> hang_up();

 private:
  UniqueFd pidfd_;
  pid_t pid_ = -1;
};

}  // namespace kestrun::terminal
