/*
 * Resolves paths, turns them into comparable text and answers questions about what lies at them.
 * canonicalize_lenient asks the file system to resolve links; path_is_within then compares text
 * alone, through split_segments and normalize_path. The other helpers are small stat queries and
 * conversions, and no state is kept between calls.
 */
#include "core/files/paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.hpp"

namespace kestrun {

namespace {

// Empty segments vanish, so "/a//b/" gives "a" and "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lexically absolute: under the working folder when relative, "." and empty
// components dropped, ".." kept, a leading "//" (exactly two) kept.
std::optional<std::string> lexical_absolute(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string base;
  std::string_view rest = text;
  if (text[0] == '/') {
    // POSIX lets exactly two leading slashes have a meaning of their own, while three or more
    // equal one: "//x" keeps both, "///x" becomes "/x".
    bool two = text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/');
    base = two ? "//" : "/";
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return std::nullopt;
    base = cwd;
    ::free(cwd);
  }
  std::string out = base;
  for (auto seg : split_segments(rest)) {
    if (seg == ".") continue;
    if (out.back() != '/') out += '/';
    out += seg;
  }
  return out;
}

std::optional<std::string> real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

}  // namespace

fs::path canonicalize_lenient(const fs::path& path) {
  auto absolute = lexical_absolute(path.native());
  if (!absolute) return path;
  std::string candidate = *absolute;
  std::vector<std::string> tail;  // missing names, innermost last
  while (true) {
    if (auto real = real_path(candidate)) {
      std::string out = *real;
      // Names were collected from the end of the path upwards, so they are put back in reverse:
      // with only /home/u present, /home/u/new/a.txt collects "a.txt", then "new", and returns the
      // real /home/u plus /new/a.txt.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) break;
    std::string name = candidate.substr(slash + 1);
    // A plain name can be cut off and put back, but ".." depends on the folder before it. The
    // lexical path is then returned with its ".." kept, which path_is_within refuses. The name is
    // also empty at "/", where no parent is left to try.
    if (name.empty() || name == "." || name == "..") break;
    tail.push_back(name);
    std::string parent = candidate.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    candidate = parent.empty() ? std::string("/") : parent;
  }
  return *absolute;
}

bool path_is_within(const fs::path& candidate, const fs::path& root) {
  // A text comparison cannot see ".." climbing out: "/r/../x" begins with "/r/" yet lies outside
  // "/r".
  for (const fs::path* p : {&candidate, &root}) {
    const std::string& text = p->native();
    auto segs = split_segments(text);
    for (auto s : segs) {
      if (s == "..") return false;
    }
    if (!text.empty() && text[0] != '/' && !segs.empty() && segs.front() == ".") return false;
  }
  std::string c = normalize_path(candidate);
  std::string r = normalize_path(root);
  if (c == r) return true;
  // The character after the root must be a separator, since "/a/bc" starts with "/a/b" but is not
  // below it. A root of "/" normalises to empty text, and the leading slash of "/a" then passes
  // the test.
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 &&
         (c[r.size()] == '/' || c[r.size()] == '\\');
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

std::uint64_t modified_ms(const struct stat& st) {
  // A negative count of seconds would wrap to a huge number in the unsigned cast.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_not_following(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool has_jsonl_extension(std::string_view name) {
  constexpr std::string_view kExtension = ".jsonl";
  return name.size() > kExtension.size() && name.ends_with(kExtension);
}

std::string normalize_path(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  auto starts = [&](std::string_view p) { return text.compare(0, p.size(), p) == 0; };
  // Tested before the shorter prefix, which matches these texts too. Both forms are 8 characters
  // long: "\\?\UNC\srv\x" becomes "\\srv\x".
  if (starts("\\\\?\\UNC\\") || starts("//?/UNC/")) {
    text = "\\\\" + text.substr(8);
  } else if (starts("\\\\?\\") || starts("//?/")) {
    text = text.substr(4);
  }
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace kestrun
