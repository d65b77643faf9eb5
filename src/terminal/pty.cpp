/*
 * Opens, sizes and duplicates pseudo-terminal descriptors and signals the shell, all by direct
 * system calls. While a pair is being opened, each new descriptor goes straight into a UniqueFd,
 * so an early return releases whatever was opened before it. A failed call is reported at once as
 * its errno, read before any cleanup can change it.
 */
#include "src/terminal/pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace kestrun::terminal {

namespace {

winsize window(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  // Each side has its own floor: 1 row by 200 columns becomes 2 by 200.
  size.ws_row = std::max(rows, kMinRows);
  size.ws_col = std::max(cols, kMinCols);
  return size;
}

// The slave side, opened without becoming our controlling terminal.
Result<UniqueFd, int> open_slave(int master) {
  int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Kernels before 4.13: by name.
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail(errno);
  fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

// A child gets the descriptor as 0..2 by dup2; one already there would keep
// its close-on-exec flag.
Result<UniqueFd, int> above_stdio(UniqueFd fd) {
  // If descriptor 0 was closed in this process, an open can return 0; the copy then lands at 3 or
  // higher.
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errno);
  return UniqueFd(moved);
}

}  // namespace

Result<PtyPair, int> open_pty(std::uint16_t rows, std::uint16_t cols) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto master = above_stdio(UniqueFd(fd));
  if (!master) return fail(master.error());
  // The slave stays locked until unlockpt, and opening it before that fails, so this must precede
  // open_slave.
  if (::grantpt(master->get()) != 0 || ::unlockpt(master->get()) != 0) return fail(errno);
  auto slave = open_slave(master->get());
  if (!slave) return fail(slave.error());
  auto slave_high = above_stdio(std::move(*slave));
  if (!slave_high) return fail(slave_high.error());
  winsize size = window(rows, cols);
  if (::ioctl(master->get(), TIOCSWINSZ, &size) != 0) return fail(errno);
  return PtyPair{std::move(*master), std::move(*slave_high)};
}

Result<void, int> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size = window(rows, cols);
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return fail(errno);
  return {};
}

Result<UniqueFd, int> duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(errno);
  return UniqueFd(copy);
}

Result<void, int> ShellKiller::hang_up() {
  int rc;
  if (pidfd_) {
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGHUP, nullptr, 0));
  } else if (pid_ > 0) {
    // The check above matters: kill with pid 0 signals our own process group, and with -1, the
    // default here, every process we may signal.
    rc = ::kill(pid_, SIGHUP);
  } else {
    return fail(ESRCH);
  }
  if (rc != 0) return fail(errno);
  return {};
}

}  // namespace kestrun::terminal
