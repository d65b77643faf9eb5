/*
 * Binds file access, canvas and application state storage, and approval grants to their functions.
 * The strings list argument names in the order of the function's parameters.
 */
#include "src/approvals.hpp"
#include "src/canvas.hpp"
#include "src/commands/modules.hpp"
#include "src/fsx.hpp"
#include "src/state.hpp"

namespace kestrun_lib::commands {

void wire_fs_commands(Wiring& w) {
  w.bind("fs_list", &fsx::fs_list, "dir", "showHidden", "showIgnored");
  w.bind("fs_read", &fsx::fs_read, "path");
  w.bind("fs_read_bytes", &fsx::fs_read_bytes, "path", "maxBytes");
  w.bind("fs_stat", &fsx::fs_stat, "path");
  w.bind("fs_stat_many", &fsx::fs_stat_many, "paths");
  w.bind("fs_write", &fsx::fs_write, "path", "text", "base64");
  // Takes the three arguments of fs_write, in the same order, followed by expectedMtime and force.
  w.bind("fs_write_checked", &fsx::fs_write_checked, "path", "text", "base64", "expectedMtime",
         "force");
  w.bind("canvas_save", &canvas::canvas_save, "sessionId", "json");
  w.bind("canvas_load", &canvas::canvas_load, "sessionId");
  w.bind("app_state_save", &state::app_state_save, "json");
  w.bind("app_state_load", &state::app_state_load);
  w.bind("approval_grants_list", &approvals::approval_grants_list);
  // Removal takes one key, whereas clearing takes no named argument.
  w.bind("approval_grants_remove", &approvals::approval_grants_remove, "key");
  w.bind("approval_grants_clear", &approvals::approval_grants_clear);
}

}  // namespace kestrun_lib::commands
