/*
 * Turns a file name from a request into transcript bytes or a single entry. The name is first
 * resolved and checked against the sessions folder, then the accepted path is opened, read to its
 * end and, for ".gz" names, inflated in memory under a size limit. Lower layers report a FileError
 * whose not_found flag lets the top one choose between a 404 and a 500 text. Descriptors are owned
 * by UniqueFd, so early returns close them.
 */
#include "src/stats/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"
#include "src/stats/stats.hpp"

namespace kestrun::stats {

// Works on components alone: "/a/./b/../c" becomes "/a/c", and "/../x" becomes "/x" because there
// is nothing left to remove.
fs::path normalize_lexically(const fs::path& path) {
  fs::path root = path.root_path();
  std::vector<fs::path> parts;
  for (const auto& comp : path.relative_path()) {
    const auto& s = comp.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  fs::path out = root;
  for (auto& p : parts) out /= p;
  return out;
}

namespace {

// Whether `inner` lies in (or is) `outer`, component by component.
bool within(const fs::path& outer, const fs::path& inner) {
  // Whole components are compared, so "/s/ab" is not within "/s/a" as a plain prefix test would
  // say. Both paths should be normalised already, since ".." is not interpreted here.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the folder
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// ENOTDIR counts as not found too: a parent of the path being a plain file means that the file
// cannot exist.
FileError errno_error(int err) {
  return FileError{err == ENOENT || err == ENOTDIR, std::strerror(err)};
}

}  // namespace

Result<fs::path, std::string> resolve_session_file(const fs::path& sessions_dir,
                                                   std::string_view file) {
  if (file.empty()) return fail(std::string("HTTP 500: cannot make an empty path absolute"));
  fs::path requested{std::string(file)};
  // A relative name is taken from the process's working directory, not from the sessions folder.
  if (!requested.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("HTTP 500: " + ec.message());
    requested = cwd / requested;
  }
  fs::path normal = normalize_lexically(requested);
  fs::path base = normalize_lexically(sessions_dir);
  const std::string outside =
      http_error(400, "Path is outside the sessions directory: " + utf8_lossy(file));
  // The folder itself passes within(), so it is refused separately.
  if (!within(base, normal) || normal == base) return fail(outside);
  std::string name = utf8_lossy(normal.filename().native());
  if (!name.ends_with(".jsonl") && !name.ends_with(".jsonl.gz")) {
    return fail(http_error(400, "Not a session transcript: " + utf8_lossy(file)));
  }
  // The text alone would let a link inside the folder point anywhere.
  std::error_code ec;
  // A path that does not exist is still returned; opening it later gives the not_found error that
  // session_entry turns into a 404.
  if (fs::exists(normal, ec)) {
    fs::path real = fs::canonical(normal, ec);
    if (ec) return fail(outside);
    fs::path real_base = fs::canonical(sessions_dir, ec);
    if (ec || !within(real_base, real)) return fail(outside);
  }
  // The caller gets the normalised path, not the canonical one, which served for the check only.
  return normal;
}

Result<UniqueFd, FileError> open_session_file(const fs::path& path, off_t* size) {
  // open() would stop at a NUL and read another file than the one checked.
  if (path.native().find('\0') != std::string::npos) {
    return fail(FileError{false, "path contains a NUL byte"});
  }
  // Without O_NONBLOCK, opening a FIFO planted under that name would wait for
  // a writer forever and hold a blocking worker with it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(errno));
  // A folder keeps the read's own error; other special files fail here.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(FileError{false, "not a regular file"});
  }
  if (size) *size = st.st_size;
  return fd;
}

Result<std::size_t, FileError> read_some(int fd, char* into, std::size_t room) {
  // A signal arriving before any data makes read() fail with EINTR; that is not an error of the
  // file, so the call is repeated.
  while (true) {
    ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_error(errno));
  }
}

Result<std::string, FileError> read_file_bytes(const fs::path& path) {
  off_t size = 0;
  auto fd = open_session_file(path, &size);
  if (!fd) return fail(std::move(fd).error());
  std::string out;
  // The size is just a hint for the allocation. The loop reads until read_some returns 0, so a
  // file that grows meanwhile is still taken to its end.
  if (size > 0) out.reserve(static_cast<size_t>(size));
  char buf[65536];
  while (true) {
    auto n = read_some(fd->get(), buf, sizeof buf);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

namespace {

Result<std::string, FileError> gunzip(std::string_view data, std::size_t max_bytes) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(FileError{false, "zlib init failed"});
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - zs.avail_out;
    // `out` never exceeds max_bytes, because this test runs before each append, so the subtraction
    // cannot wrap. With a limit of 100 and 90 bytes held, a step producing 20 fails since 20 > 10.
    if (produced > max_bytes - out.size()) {
      // A small file of repeated bytes can inflate to gigabytes.
      inflateEnd(&zs);
      return fail(FileError{
          false, "gzip: the inflated file is larger than " + std::to_string(max_bytes) + " bytes"});
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    // Input used up with output room left means the stream was cut short. A full output buffer is
    // different: more may be pending inside zlib, so the loop goes round again. Empty input also
    // ends here, through Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return fail(FileError{false, "gzip: unexpected end of data"});
    }
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return fail(FileError{false, "gzip: " + msg});
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Result<std::string, FileError> read_session_bytes(const fs::path& path, std::size_t max_inflated) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  // The name decides, not the content, and the limit applies to inflating only.
  if (!path.native().ends_with(".gz")) return bytes;
  return gunzip(*bytes, max_inflated);
}

Result<nlohmann::json, std::string> session_entry(const fs::path& sessions_dir,
                                                  std::string_view file, std::string_view id) {
  auto path = resolve_session_file(sessions_dir, file);
  if (!path) return fail(std::move(path).error());
  auto bytes = read_session_bytes(*path);
  if (!bytes) {
    if (bytes.error().not_found) return fail(http_error(404, "entry not found"));
    return fail("HTTP 500: " + bytes.error().message);
  }
  for (auto& entry : parse_jsonl_objects(*bytes)) {
    auto it = entry.find("id");
    // The id must be a JSON string: an entry with the number 7 does not match "7". The entry is
    // moved out, which is fine because the loop ends with it.
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return nlohmann::json{{"entry", std::move(entry)}};
    }
  }
  return fail(http_error(404, "entry not found"));
}

}  // namespace kestrun::stats
