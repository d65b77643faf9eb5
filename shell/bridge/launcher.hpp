// Handing addresses and files to the desktop: one launcher for the whole
// process, so commands outside the shell (revealing a shared file) use the
// same one, and tests put a stub in its place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kestrun::shell {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The desktop's default handler for an address (browser, mail, phone).
  virtual kestrun::Result<void> open_url(const std::string& url) = 0;
  // The desktop's default application for a file or folder.
  virtual kestrun::Result<void> open_path(const std::filesystem::path& path) = 0;
  // The folders holding these items, with the items selected.
  virtual kestrun::Result<void> reveal(const std::vector<std::filesystem::path>& paths) = 0;
};

// The process's launcher; the shell installs the desktop one at start.
void set_launcher(std::shared_ptr<Launcher> launcher);
std::shared_ptr<Launcher> launcher();

// Shows one item in its folder: the path is made canonical first (it must
// exist), then revealed through the installed launcher. May block briefly on
// the session bus: call it from a worker thread.
kestrun::Result<void> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace kestrun::shell
