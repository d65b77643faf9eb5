/*
 * Reads a file into a string in chunks until read reports the end, so the size need not be known
 * beforehand.
 */
#include "src/core/files/file_read.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "src/core/unique_fd.hpp"

namespace kestrun_lib {

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes gathered so far are dropped; callers get the whole file or an errno.
      return fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kestrun_lib
