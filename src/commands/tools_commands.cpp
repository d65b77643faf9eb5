/*
 * Binds the tools command names to their bodies; the install and uninstall commands each decode
 * one argument, "id".
 */
#include "src/commands/modules.hpp"
#include "src/tools/install.hpp"
#include "src/tools/removal.hpp"
#include "src/tools/status.hpp"

namespace kestrun::commands {

void wire_tools_commands(Wiring& w) {
  // The lambda takes no parameters, so nothing is decoded.
  w.bind("tools_status", [] { return tools::tools_status(); });
  w.bind("tools_install", &tools::tools_install, "id");
  w.bind("tools_uninstall", &tools::tools_uninstall, "id");
}

}  // namespace kestrun::commands
