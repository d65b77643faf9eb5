/*
 * Replaces a file in one step: the bytes go to a sibling temporary file, and only a complete,
 * flushed and closed copy is renamed over the target. Each failure after the temporary file is
 * opened goes through one cleanup lambda, so the target is untouched until the rename succeeds.
 */
#include "src/core/files/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "src/core/process/os_error.hpp"

namespace kestrun_lib {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int err) {
  return os_error_text(err);
}
}  // namespace

fs::path private_temp_path(const fs::path& path) {
  fs::path tmp = path;
  // With process id 42, keys.json becomes keys.tmp42 in the same folder, which keeps the rename
  // within one directory.
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  return tmp;
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
  }
  const fs::path tmp = private_temp_path(path);
  // A leftover from a crashed run (or a planted link) goes first; the new file
  // is then created fresh, never followed through a link, and never wider than
  // 0600 whatever the umask.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));

  // Callers build the error text first, because close and unlink here may overwrite errno.
  auto abandon = [&](std::string error) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(error));
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno_text(errno));
    }
    if (n == 0) return abandon("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return abandon(errno_text(errno));
  }
  int rc = ::close(fd);
  // The descriptor is given up even when close fails; -1 stops abandon from closing a number that
  // another thread may have reused.
  fd = -1;
  if (rc != 0 && errno != EINTR) return abandon(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno_text(errno));
  return Ok{};
}

}  // namespace kestrun_lib
