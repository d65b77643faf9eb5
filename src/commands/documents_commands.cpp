#include "src/commands/modules.hpp"
#include "src/documents/app_state.hpp"
#include "src/documents/canvas.hpp"

namespace kestrun_lib::commands {

void wire_documents_commands(Wiring& w) {
  w.bind("canvas_save", &canvas::canvas_save, "sessionId", "json");
  w.bind("canvas_load", &canvas::canvas_load, "sessionId");
  w.bind("app_state_save", &state::app_state_save, "json");
  w.bind("app_state_load", &state::app_state_load);
}

}  // namespace kestrun_lib::commands
