/*
 * Binds the file, folder watch and git command names to the workspace functions, with the argument
 * keys each one decodes.
 */
#include "src/commands/modules.hpp"
#include "src/workspace/files.hpp"
#include "src/workspace/folder_watches.hpp"
#include "src/workspace/git.hpp"

namespace kestrun::commands {

void wire_workspace_commands(Wiring& w) {
  // Keys pair with parameters by position. The build checks only how many there are, so swapping
  // two of them compiles and decodes each value into the wrong parameter.
  w.bind("fs_list", &workspace::fs_list, "dir", "showHidden", "showIgnored");
  w.bind("fs_read", &workspace::fs_read, "path");
  w.bind("fs_read_bytes", &workspace::fs_read_bytes, "path", "maxBytes");
  w.bind("fs_stat", &workspace::fs_stat, "path");
  w.bind("fs_stat_many", &workspace::fs_stat_many, "paths");
  w.bind("fs_write", &workspace::fs_write, "path", "text", "base64");
  w.bind("fs_write_checked", &workspace::fs_write_checked, "path", "text", "base64",
         "expectedMtime", "force");
  w.bind("fs_watch", &workspace::fs_watch, "root", "recursive", "onEvent");
  w.bind("fs_unwatch", &workspace::fs_unwatch, "watchId");
  w.bind("git_status", &workspace::git::git_status, "root");
  w.bind("git_diff_file", &workspace::git::git_diff_file, "root", "path");
}

}  // namespace kestrun::commands
