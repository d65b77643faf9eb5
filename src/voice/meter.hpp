// The microphone level meter's process-wide slot. Capture joins later; until
// then no meter ever runs and stop() finds nothing.
#pragma once

namespace kestrun_lib::voice_meter {

// Takes the running meter (if any) out of the slot and stops it; never fails.
void stop();

}  // namespace kestrun_lib::voice_meter
