/*
 * Binds folder watching and Git queries; fs_watch takes a root and an onEvent argument, while
 * fs_unwatch takes a watchId instead.
 */
#include "src/commands/modules.hpp"
#include "src/fsx_watch.hpp"
#include "src/git.hpp"

namespace kestrun_lib::commands {

void wire_fs_watch_git_commands(Wiring& w) {
  w.bind("fs_watch", &fsx::fs_watch, "root", "recursive", "onEvent");
  w.bind("fs_unwatch", &fsx::fs_unwatch, "watchId");
  w.bind("git_status", &git::git_status, "root");
  w.bind("git_diff_file", &git::git_diff_file, "root", "path");
}

}  // namespace kestrun_lib::commands
