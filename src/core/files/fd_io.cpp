/*
 * Reads or writes a whole descriptor through repeated system calls, retrying those a signal
 * interrupted and returning errno on failure. The descriptor stays open.
 */
#include "src/core/files/fd_io.hpp"

#include <errno.h>
#include <unistd.h>

namespace kestrun_lib {

Result<void, int> read_to_end(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return {};
    // Appends, so earlier content of `out` stays, as do bytes read before a failure.
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return fail(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrun_lib
