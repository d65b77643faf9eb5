/*
 * Decides whether a path is in scope by cutting pattern and path into components and matching them
 * pairwise. FileScope::allows() asks twice: first about the path as written, then about the path,
 * home and temporary folder with symbolic links resolved. Both rounds must find an allow match and
 * no deny match.
 */
#include "shell/bridge/file_scope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrun::shell {

namespace {

// Empty pieces are dropped, so "/a//b/" and "/a/b" both give a, b.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_parts(const std::vector<std::string_view>& pat, size_t pi,
                 const std::vector<std::string_view>& path, size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    for (size_t k = si; k <= path.size(); ++k)
      if (match_parts(pat, pi + 1, path, k)) return true;
    return false;
  }
  return si < path.size() && wildcard_match(pat[pi], path[si]) &&
         match_parts(pat, pi + 1, path, si + 1);
}

std::string canonical_text(const std::filesystem::path& p) {
  std::error_code ec;
  // Resolves the part of the path that exists and appends the rest, so a missing file still gets a
  // text to match.
  auto c = std::filesystem::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : c).string();
}

std::string home_folder() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string expand(std::string_view pattern, const std::string& home, const std::string& temp) {
  if (pattern.starts_with("$HOME")) return home + std::string(pattern.substr(5));
  if (pattern.starts_with("$TEMP")) return temp + std::string(pattern.substr(5));
  return std::string(pattern);
}

}  // namespace

bool glob_match_path(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/')
    return false;
  return match_parts(components(pattern), 0, components(path), 0);
}

bool path_has_dot_dot(const std::filesystem::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

bool FileScope::matches(std::string_view path, const std::string& home,
                        const std::string& temp) const {
  auto any = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (glob_match_path(expand(p, home, temp), path)) return true;
    return false;
  };
  // A deny match beats any allow match, and an empty allow list refuses everything.
  return any(allow) && !any(deny);
}

bool FileScope::allows_requested(const std::filesystem::path& path) const {
  // The ".." test has to precede lexically_normal(), which would fold "/a/link/../b" into "/a/b"
  // although the system would step up from the link's target.
  if (!path.is_absolute() || path_has_dot_dot(path)) return false;
  std::error_code ec;
  std::string home = std::filesystem::path(home_folder()).lexically_normal().string();
  std::string temp = std::filesystem::temp_directory_path(ec).lexically_normal().string();
  return matches(path.lexically_normal().string(), home, temp);
}

bool FileScope::allows(const std::filesystem::path& path) const {
  if (!allows_requested(path)) return false;
  std::error_code ec;
  // Home is resolved like the path: if /home links to /var/home, a real path under /var/home/u
  // would never match a pattern expanded to /home/u.
  std::string home = canonical_text(home_folder());
  std::string temp = canonical_text(std::filesystem::temp_directory_path(ec));
  return matches(canonical_text(path), home, temp);
}

}  // namespace kestrun::shell
