/*
 * Binds the pty command names to the terminal functions, each with the argument keys its
 * parameters are decoded from, in parameter order.
 */
#include "src/commands/modules.hpp"
#include "src/terminal/terminal.hpp"

namespace kestrun::commands {

void wire_terminal_commands(Wiring& w) {
  w.bind("pty_spawn", &terminal::pty_spawn, "id", "cwd", "cols", "rows", "shell", "onEvent");
  w.bind("pty_write", &terminal::pty_write, "id", "data");
  w.bind("pty_resize", &terminal::pty_resize, "id", "cols", "rows");
  w.bind("pty_kill", &terminal::pty_kill, "id");
  // No keys, so no named argument is decoded.
  w.bind("pty_kill_all", &terminal::pty_kill_all);
}

}  // namespace kestrun::commands
