/*
 * Binds the voice meter and audio readiness commands to their bodies.
 */
#include "src/commands/modules.hpp"
#include "src/voice/audio_warm.hpp"
#include "src/voice/voice_meter.hpp"

namespace kestrun::commands {

void wire_voice_commands(Wiring& w) {
  // Takes the whole context to pass on ctx.events itself; an EventSink& parameter would give only
  // the object behind it.
  w.bind("voice_meter_start", [](const CommandContext& ctx) {
    return voice::voice_meter::voice_meter_start(ctx.events);
  });
  w.bind("voice_meter_stop", &voice::voice_meter::stop);
  w.bind("audio_ready", [] { return voice::audio_warm::audio_ready(); });
}

}  // namespace kestrun::commands
