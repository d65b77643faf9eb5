#include "src/commands/modules.hpp"
#include "src/voice/meter.hpp"

namespace kestrun_lib::commands {

void wire_voice_commands(Wiring& w) {
  w.bind("voice_meter_stop", &voice_meter::stop);
}

}  // namespace kestrun_lib::commands
