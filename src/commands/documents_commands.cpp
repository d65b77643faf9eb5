/*
 * Binds saving and loading of canvases and of the application state; the canvas calls take a
 * sessionId, while the app_state calls take none.
 */
#include "src/commands/modules.hpp"
#include "src/documents/app_state.hpp"
#include "src/documents/canvas.hpp"

namespace kestrun::commands {

void wire_documents_commands(Wiring& w) {
  w.bind("canvas_save", &documents::canvas::canvas_save, "sessionId", "json");
  w.bind("canvas_load", &documents::canvas::canvas_load, "sessionId");
  w.bind("app_state_save", &documents::state::app_state_save, "json");
  w.bind("app_state_load", &documents::state::app_state_load);
}

}  // namespace kestrun::commands
