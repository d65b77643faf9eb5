// The local-file protocol: asset://localhost/<percent-encoded absolute path>
// serves image files of the user's home and temporary folders to the pages.
#pragma once

#include <string>
#include <string_view>

#include "shell/bridge/file_scope.hpp"

namespace kestrun::shell {

// The application's scope: image files under $HOME and $TEMP, minus keys,
// thumbnails and the agents' databases.
FileScope standard_asset_scope();

struct LocalFileAnswer {
  int status = 403;  // 200, 403 (refused) or 404 (missing, or not a file)
  std::string path;  // the decoded path as requested
  int fd = -1;       // 200: the open file, owned by the caller
  long long size = 0;
};

// Answers one request URI of the protocol. The host must be "localhost"; the
// path is refused when it has "..", a NUL byte, or when either the path as
// requested or its real path is outside the scope. The file opened is the
// checked real path, never following a link swapped in since.
LocalFileAnswer open_local_file(const FileScope& scope, std::string_view uri);

// Percent-decoding; nullopt-like empty result plus false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace kestrun::shell
