// Which local files a page may load through the local-file protocol: glob
// patterns over absolute paths, allow and deny lists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_shell {

// "**" as a whole path component spans any number of folders (none too), "*"
// any part of one name, "?" one character. Names beginning with a dot match
// like any other.
bool glob_match_path(std::string_view pattern, std::string_view path);

struct FileScope {
  // "$HOME" and "$TEMP" at the start of a pattern stand for the user's home
  // folder and the temporary folder, resolved at each check.
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // True when the file matches an allow pattern and no deny pattern. The path
  // is made canonical first (symbolic links resolved), so a link cannot lead
  // out of the allowed trees or into a denied one.
  bool allows(const std::filesystem::path& path) const;
};

}  // namespace kestrun_shell
