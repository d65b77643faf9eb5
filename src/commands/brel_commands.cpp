/*
 * Ties each brel_* command name to a function in brel; the strings after a function name its
 * arguments in order, so a change to one side must be matched on the other.
 */
#include "src/brel.hpp"
#include "src/commands/modules.hpp"

namespace kestrun_lib::commands {

void wire_brel_commands(Wiring& w) {
  w.bind("brel_spawn", &brel::brel_spawn, "procId", "cwd", "resume", "extraArgs", "area", "images",
         "onEvent");
  w.bind("brel_write", &brel::brel_write, "procId", "line");
  w.bind("brel_kill", &brel::brel_kill, "procId");
  w.bind("brel_kill_all", &brel::brel_kill_all);
  w.bind("brel_cli", &brel::brel_cli, "args", "cwd", "timeoutMs");
  w.bind("brel_info", &brel::brel_info);
}

}  // namespace kestrun_lib::commands
