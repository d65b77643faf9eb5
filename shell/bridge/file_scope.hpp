// Which local files a page may load through the local-file protocol: glob
// patterns over absolute paths, allow and deny lists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/wildcard.hpp"

namespace kestrun::shell {

// "**" as a whole path component spans any number of folders (none too), "*"
// any part of one name, "?" one character. Names beginning with a dot match
// like any other.
bool glob_match_path(std::string_view pattern, std::string_view path);

using kestrun::wildcard_match;

// Whether a path has a ".." component.
bool path_has_dot_dot(const std::filesystem::path& path);

struct FileScope {
  // "$HOME" and "$TEMP" at the start of a pattern stand for the user's home
  // folder and the temporary folder, resolved at each check.
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // True when the file matches an allow pattern and no deny pattern, both as
  // requested and as its real path (symbolic links resolved), so a link can
  // neither lead out of the allowed trees nor into a denied one, nor give a
  // refused name an allowed one. Paths with ".." are refused outright.
  bool allows(const std::filesystem::path& path) const;
  // The same on the path as requested only (lexically normalised, ".."
  // refused), for paths handed on rather than read.
  bool allows_requested(const std::filesystem::path& path) const;
  // The patterns over one path text, with $HOME and $TEMP standing for these.
  bool matches(std::string_view path, const std::string& home, const std::string& temp) const;
};

}  // namespace kestrun::shell
