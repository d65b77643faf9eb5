#include "src/core/files/atomic_write.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/core/process/random_id.hpp"
#include "src/core/unique_fd.hpp"

namespace kestrun_lib {

namespace {

std::error_code sys_error(int err) {
  return {err, std::system_category()};
}

// The process umask, read without changing it (umask(2) is process-wide and
// racy to set and restore while other threads create files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// Folder and file-name part of a target, with trailing '/' ignored; a name of
// "." or ".." (or none, for the root) counts as no name.
void split_target(const std::string& text, std::string& dir, std::string& name) {
  std::string t = text;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    name = t;
  } else {
    dir = slash == 0 ? "/" : t.substr(0, slash);
    name = t.substr(slash + 1);
  }
  if (name == "." || name == ".." || name == "/") name.clear();
}

// Writes all of `bytes` to `fd`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The folder `name` inside `parent`, created when missing, never through a
// link. O_PATH: a folder we may pass through but not list still serves.
Result<UniqueFd, int> open_folder_at(int parent, const std::string& name) {
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), flags));
  if (!fd && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
    fd = UniqueFd(::openat(parent, name.c_str(), flags));
  }
  if (!fd) return fail(errno);
  return fd;
}

}  // namespace

Result<void, std::error_code> write_atomic_no_follow(const fs::path& resolved,
                                                     std::string_view bytes) {
  const std::string& text = resolved.native();
  if (text.empty() || text[0] != '/') return fail(sys_error(EINVAL));
  std::vector<std::string> parts;
  for (size_t start = 1; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return fail(sys_error(EINVAL));
  for (const auto& part : parts) {
    if (part == "." || part == "..") return fail(sys_error(EINVAL));
  }
  const std::string name = parts.back();
  parts.pop_back();

  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sys_error(errno));
  for (const auto& part : parts) {
    auto next = open_folder_at(dir.get(), part);
    if (!next) return fail(sys_error(next.error()));
    dir = std::move(*next);
  }

  const std::string tmp = "." + name + "." + uuid_v4() + ".tmp";
  UniqueFd fd(::openat(dir.get(), tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(sys_error(errno));
  auto abandon = [&](int err) -> Result<void, std::error_code> {
    fd.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(sys_error(err));
  };
  if (int err = write_all(fd.get(), bytes)) return abandon(err);

  // An existing regular file keeps its permission bits; a link in its place
  // tells nothing about the file we are about to put there.
  struct stat existing {};
  mode_t mode = 0666 & ~current_umask();
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return abandon(errno);
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return abandon(errno);
  // The rename made durable too, where the folder can be opened for that; a
  // failure here loses nothing written.
  if (UniqueFd sync(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) {
    ::fsync(sync.get());
  }
  return {};
}

Result<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
  std::string target = path.native();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }

  std::string dir, name;
  split_target(target, dir, name);
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec);
  }

  std::string tmp = (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." + name +
                    "." + uuid_v4() + ".tmp";
  // Private until its final mode is set, so a secret never sits readable in
  // a world-readable folder; never through a planted link.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(sys_error(errno));

  auto abandon = [&](std::error_code ec) -> Result<void, std::error_code> {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(ec);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sys_error(errno));
    }
    if (n == 0) return abandon(std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(n);
  }

  mode_t mode;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    mode = 0666 & ~current_umask();
  }
  // The mode is set before the sync so that it reaches the disk with the data.
  if (::fchmod(fd.get(), mode) != 0) return abandon(sys_error(errno));

  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return abandon(sys_error(errno));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(sys_error(errno));
  fd.reset();
  return {};
}

}  // namespace kestrun_lib
