/*
 * Turns a request URI into an open descriptor or a refusal status. The path is cut out, decoded,
 * checked against the scope, resolved and opened, and the descriptor is then compared with the
 * path that was checked. The answer starts as 403, so an early return refuses unless it sets
 * another status; fd is filled in only on success.
 */
#include "shell/bridge/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/text/hex.hpp"

namespace kestrun::shell {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

FileScope standard_asset_scope() {
  FileScope s;
  for (const char* root : {"$HOME", "$TEMP"})
    for (const char* ext : {"png", "PNG", "jpg", "JPG", "jpeg", "JPEG", "gif", "GIF", "webp",
                            "WEBP", "svg", "SVG", "bmp", "BMP", "avif", "AVIF", "ico", "ICO"})
      s.allow.push_back(std::string(root) + "/**/*." + ext);
  s.deny = {"$HOME/.ssh/**", "$HOME/.gnupg/**", "$HOME/.cache/thumbnails/**",
            "$HOME/.kestrun/agent/**/*.db*", "$HOME/.brel/agent/**/*.db*"};
  return s;
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow the sign: "%4" fails here as 2 >= 2, while "%41" passes and gives 4 *
    // 16 + 1 = 65, the letter A.
    if (i + 2 >= in.size()) return false;
    int hi = kestrun::hex_value(in[i + 1]), lo = kestrun::hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

LocalFileAnswer open_local_file(const FileScope& scope, std::string_view uri) {
  LocalFileAnswer a;
  constexpr std::string_view kPrefix = "asset://";
  if (uri.size() < kPrefix.size() || !iequals(uri.substr(0, kPrefix.size()), kPrefix)) return a;
  std::string_view rest = uri.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !iequals(rest.substr(0, slash), "localhost")) return a;
  std::string_view encoded = rest.substr(slash + 1);
  // The query is cut off before decoding, so an escaped "%3F" remains a question mark in the file
  // name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  // A NUL would end the name early in open(), so the name checked and the name opened could
  // differ.
  if (!percent_decode(encoded, a.path) || a.path.find('\0') != std::string::npos) return a;
  // "%2Fhome%2Fx.png" and "/home/x.png" after the host name the same file.
  if (a.path.empty() || a.path.front() != '/') a.path.insert(a.path.begin(), '/');
  while (a.path.size() > 1 && a.path[0] == '/' && a.path[1] == '/') a.path.erase(0, 1);

  std::filesystem::path requested(a.path);
  // Runs before the disk is touched, so a name outside the scope gets 403 whether or not it
  // exists.
  if (!scope.allows_requested(requested)) return a;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(requested, ec);
  if (ec) {
    // Missing: only reported as such when the path could have been served.
    a.status = scope.allows(requested) ? 404 : 403;
    return a;
  }
  if (!scope.allows(requested)) return a;
  // O_NOFOLLOW covers only the last component of the path; links in the folders above it are
  // caught by the comparison below.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    a.status = errno == ENOENT ? 404 : 403;
    return a;
  }
  // A folder on the way swapped for a link after the check: refuse.
  std::error_code link_ec;
  // This link names the file that was really opened. One deleted meanwhile reads back with a
  // suffix, differs from real, and is refused too.
  auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), link_ec);
  if (link_ec || opened != real) {
    ::close(fd);
    return a;
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the type and size belong to the file being served. A
  // folder named "x.png" can pass the scope and ends here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    a.status = 404;
    return a;
  }
  // Reads block as usual; the flag only kept a FIFO from stalling the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  a.status = 200;
  a.fd = fd;
  a.size = st.st_size;
  return a;
}

}  // namespace kestrun::shell
