// The command line of RPC mode.
#pragma once

#include <optional>
#include <string>

namespace standin {

struct Options {
  std::string cwd;
  std::optional<std::string> resume;  // a session file or id
  bool no_session = false;
  std::optional<std::string> tools;  // a comma-separated list; none: every tool
};

}  // namespace standin
