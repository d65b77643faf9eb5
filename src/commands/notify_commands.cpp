#include "src/commands/modules.hpp"
#include "src/notify.hpp"

namespace kestrun_lib::commands {

void wire_notify_commands(Wiring& w) {
  w.bind("notify_caps", &notify::notify_caps);
}

}  // namespace kestrun_lib::commands
