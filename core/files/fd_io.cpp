/*
 * Moves bytes between descriptors and memory in loops that carry on after short transfers and
 * interrupted calls. Failures come back as a bare errno value, except from write_all_or_text,
 * which turns it into text. The string_view writers share one loop, while the iovec writer has its
 * own to send several pieces per call.
 */
#include "core/files/fd_io.hpp"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/system/os_error.hpp"

namespace kestrun {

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

Result<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    // pread may return less than asked, so each round asks for the rest: after 300 of 1000 bytes,
    // 700 more from offset + 300.
    ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void, int> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd, bytes, written);
}

Result<void, int> write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, int> write_all(int fd, std::span<const iovec> pieces) {
  std::vector<iovec> rest(pieces.begin(), pieces.end());
  // Before each writev, first names a piece with bytes left. Empty pieces alone would make writev
  // return 0, which is reported below as EIO.
  std::size_t first = 0;
  while (first < rest.size() && rest[first].iov_len == 0) ++first;
  while (first < rest.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, rest.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    // Skip what went out; a piece written in part is taken up where it stopped.
    auto done = static_cast<std::size_t>(n);
    // With pieces of 5 and 10 bytes and 8 written, the first is passed over, done falls to 3, and
    // the second resumes 3 bytes in with 7 left. The >= also passes over empty pieces.
    while (first < rest.size() && done >= rest[first].iov_len) {
      done -= rest[first].iov_len;
      ++first;
    }
    if (done > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
    }
  }
  return {};
}

Result<void, std::string> write_all_or_text(int fd, std::string_view bytes) {
  if (auto written = write_all(fd, bytes); !written) return fail(os_error_text(written.error()));
  return {};
}

}  // namespace kestrun
