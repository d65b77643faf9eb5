#include "src/commands/modules.hpp"
#include "src/notify.hpp"
#include "src/voice_meter.hpp"

namespace kestrun_lib::commands {

void wire_notify_commands(Wiring& w) {
  w.bind("notify_caps", &notify::notify_caps);
  w.bind("voice_meter_stop", &voice_meter::stop);
}

}  // namespace kestrun_lib::commands
