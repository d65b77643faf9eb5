/*
 * Resolves an id to an open, checked content file and wraps the result as the answer to a phone.
 * lookup_open does the work: it validates the id, finds the entry, checks its digest and name as
 * path parts, opens folder after folder without following links, and compares the open file's type
 * and size with the entry. The content is not hashed. lookup keeps just the description, while
 * answer_file_request passes the open file on or logs the refusal.
 */
#include "peer/shared_files/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/log/log.hpp"
#include "core/system/os_error.hpp"

namespace kestrun::shared_files {

namespace {

LookupError gone() {
  return {LookupError::Kind::not_found, std::string(kMsgGone)};
}
LookupError io_error(int err) {
  return {LookupError::Kind::io, os_error_text(err)};
}

// A real folder, not a link to one.
Result<void, LookupError> require_dir(const fs::path& p) {
  // lstat, not stat: a link to a folder then shows as a link, fails the folder test and counts as
  // gone.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(gone());
    return fail(io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(gone());
  return Ok{};
}

// Opens one of the store's folders by handle, refusing a link, so that the
// content file is opened through the folders that were checked.
Result<UniqueFd, LookupError> open_dir_at(int at, const char* name) {
  // O_PATH gives a handle that serves as a base for openat and needs no read permission on the
  // folder.
  int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A link or a plain file in the folder's place gives ENOTDIR or ELOOP; both are reported as
    // missing content, not as an I/O error.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return fail(gone());
    return fail(io_error(err));
  }
  return UniqueFd(fd);
}

}  // namespace

Result<OpenedFile, LookupError> lookup_open(const fs::path& store, std::string_view id) {
  if (!is_valid_id(id))
    return fail(LookupError{LookupError::Kind::not_found, std::string(kMsgInvalidId)});
  // Keeps the list alive until the function returns; `e` below refers into it, even if another
  // thread replaces the cached list.
  EntryList entries = read_index(store);
  auto it =
      std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries->end()) return fail(gone());
  const Entry& e = *it;
  // Both strings come from the index and become path components below, so they are checked before
  // any path is built.
  if (!is_digest(e.sha256) || !is_safe_name(e.name)) return fail(gone());

  const fs::path blobs = store / "blobs";
  const fs::path digest_dir = blobs / e.sha256;
  const fs::path path = digest_dir / e.name;
  if (auto r = require_dir(blobs); !r) return fail(r.error());
  if (auto r = require_dir(digest_dir); !r) return fail(r.error());

  struct stat lst;
  // An early answer by path. The path may change before the open, so link, type and size are
  // settled again on the descriptors below.
  if (::lstat(path.c_str(), &lst) != 0) {
    if (errno == ENOENT) return fail(gone());
    return fail(io_error(errno));
  }
  if (S_ISLNK(lst.st_mode)) return fail(gone());

  auto blobs_fd = open_dir_at(AT_FDCWD, blobs.c_str());
  if (!blobs_fd) return fail(blobs_fd.error());
  auto digest_fd = open_dir_at(blobs_fd->get(), e.sha256.c_str());
  if (!digest_fd) return fail(digest_fd.error());
  // O_NONBLOCK: a named pipe in place of the file must not hang the lookup.
  UniqueFd file(::openat(digest_fd->get(), e.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    int err = errno;
    if (err == ENOENT || err == ELOOP) return fail(gone());
    return fail(io_error(err));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(io_error(errno));
  // Taken from the open descriptor, so it describes the file that will be served. An entry of 100
  // bytes with 60 on disk is answered as gone.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) return fail(gone());
  // Readers of the open file expect ordinary blocking reads.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  return OpenedFile{Found{path, e.sha256, e.name, static_cast<std::uint64_t>(st.st_size)},
                    std::move(file)};
}

// The descriptor closes on return, so the result describes the file as it was during the check;
// use lookup_open when the bytes will be read.
Result<Found, LookupError> lookup(const fs::path& store, std::string_view id) {
  auto r = lookup_open(store, id);
  if (!r) return fail(std::move(r).error());
  return std::move(r->found);
}

FileAnswer answer_file_request(const fs::path& store, std::string_view id,
                               std::string_view device_name) {
  auto r = lookup_open(store, id);
  if (r) {
    Found& f = r->found;
    return FileServed{std::move(f.path), std::move(f.sha256), std::move(f.name), f.size,
                      std::move(r->file)};
  }
  const LookupError& err = r.error();
  // A malformed id also gets "not_found"; only its message differs from that of a missing file.
  std::string code = err.kind == LookupError::Kind::io ? "io" : "not_found";
  KLOG_AT(log::Level::warn, "kestrun_lib::remote",
          "remote: file refused device=" + std::string(device_name) + " code=" + code + " " +
              err.message);
  return FileRefused{std::move(code), err.message};
}

void answer_file_request(std::string id, std::string device_name, OneshotSender<FileAnswer> reply) {
  reply.send(answer_file_request(store_dir(), id, device_name));
}
}  // namespace kestrun::shared_files
