/*
 * Reads a descriptor in blocks of up to 64 KiB until end of file, retries interrupted reads and
 * leaves it open.
 */
#include "src/core/files/read_to_end.hpp"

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
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrun_lib
