#include "core/files/file_read.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/files/fd_io.hpp"
#include "core/system/os_error.hpp"

namespace kestrun {

std::string read_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file (a pipe, socket or device)";
  if (err == kNulInPath) return "file name contained an unexpected NUL byte";
  return os_error_text(err);
}

Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(kNulInPath);
  OpenedFile out;
  // Without O_NONBLOCK, opening a FIFO waits until a writer comes, for ever.
  out.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!out.fd) return fail(errno);
  if (::fstat(out.fd.get(), &out.status) != 0) return fail(errno);
  if (S_ISDIR(out.status.st_mode)) return fail(EISDIR);
  if (!S_ISREG(out.status.st_mode)) return fail(kNotRegularFile);
  // Blocking again for the reads; a regular file never waits anyway.
  int flags = ::fcntl(out.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  std::string out;
  // Sized once from the file's length; a file that grows meanwhile still
  // reads to its end.
  out.reserve(static_cast<std::size_t>(opened->status.st_size));
  if (auto read = read_to_end(opened->fd.get(), out); !read) return fail(read.error());
  return out;
}

}  // namespace kestrun
