#include "core/files/atomic_write.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/files/fd_io.hpp"
#include "core/system/os_error.hpp"
#include "core/system/random_id.hpp"
#include "core/unique_fd.hpp"

namespace kestrun {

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

namespace {

// How one whole-file write goes: the temporary file beside the target, and
// the mode it ends with (none: as created, 0600 less the umask).
struct WriteSteps {
  std::string target;
  std::string tmp;
  bool remove_leftover = false;
  std::optional<mode_t> mode;
};

// Creates the temporary file (private, never through a planted link), writes
// `bytes`, sets the mode, syncs, closes and renames it over the target. On
// failure the temporary file is gone and the target unchanged.
Result<void, std::error_code> replace_whole(const WriteSteps& steps, std::string_view bytes) {
  const char* tmp = steps.tmp.c_str();
  if (steps.remove_leftover && ::unlink(tmp) != 0 && errno != ENOENT) return fail(sys_error(errno));
  UniqueFd fd(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(sys_error(errno));

  auto abandon = [&](std::error_code ec) -> Result<void, std::error_code> {
    fd.reset();
    ::unlink(tmp);
    return fail(ec);
  };

  if (auto written = write_all(fd.get(), bytes); !written)
    return abandon(sys_error(written.error()));
  // The mode is set before the sync so that it reaches the disk with the data.
  if (steps.mode && ::fchmod(fd.get(), *steps.mode) != 0) return abandon(sys_error(errno));
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return abandon(sys_error(errno));
  }
  if (::close(fd.release()) != 0 && errno != EINTR) return abandon(sys_error(errno));
  if (::rename(tmp, steps.target.c_str()) != 0) return abandon(sys_error(errno));
  return {};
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
  UniqueFd fd(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(sys_error(errno));
  auto abandon = [&](int err) -> Result<void, std::error_code> {
    fd.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(sys_error(err));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return abandon(written.error());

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

  WriteSteps steps;
  steps.tmp = (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." + name + "." +
              uuid_v4() + ".tmp";
  struct stat existing {};
  steps.mode =
      ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0666 & ~current_umask();
  steps.target = std::move(target);
  return replace_whole(steps, bytes);
}

fs::path private_temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  return tmp;
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
  }
  // A leftover from a crashed run (or a planted link) goes first; the new file
  // keeps the 0600 it is created with.
  WriteSteps steps{path.native(), private_temp_path(path).native(), true, std::nullopt};
  auto written = replace_whole(steps, bytes);
  if (!written) return fail(os_error_text(written.error()));
  return Ok{};
}

}  // namespace kestrun
