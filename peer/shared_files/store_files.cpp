/*
 * Lists folders and stats their items by descriptor and words the store's path errors; the
 * descriptor returned with the names lets a caller stat and unlink items in the very folder that
 * was listed, even if its path changes meanwhile.
 */
#include "peer/shared_files/store_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::shared_files {

std::string shown(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::string path_error(const fs::path& p, int err) {
  return shown(p) + ": " + os_error_text(err);
}
std::optional<Listing> list_dir(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Listing out;
  // Owned from here on, so the early returns below close it.
  out.fd.reset(fd);
  // fdopendir takes the descriptor it is given; list through a duplicate.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return std::nullopt;
  }
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Describes a link itself, not its target; none also when the item is gone since it was listed.
std::optional<struct stat> lstat_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}
}  // namespace kestrun::shared_files
