#include "src/commands/modules.hpp"
#include "src/tools/removal.hpp"
#include "src/tools/status.hpp"

namespace kestrun_lib::commands {

void wire_tools_commands(Wiring& w) {
  w.bind("tools_status", [] { return tools::tools_status(); });
  w.bind("tools_uninstall", &tools::tools_uninstall, "id");
}

}  // namespace kestrun_lib::commands
