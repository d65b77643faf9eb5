#include "src/commands/modules.hpp"
#include "src/setup/session_copy.hpp"
#include "src/setup/setup.hpp"

namespace kestrun_lib::commands {

void wire_setup_commands(Wiring& w) {
  w.bind("setup_status", [] { return setup::setup_status(); });
  w.bind("setup_finish", &setup::setup_finish, "summary");
  w.bind("session_copy_to_area", &setup::session_copy_to_area, "path", "cwd");
  w.bind("session_copy_to_app", &setup::session_copy_to_app, "path");
}

}  // namespace kestrun_lib::commands
