// Capture through ALSA's "default" PCM. The configuration it asks for is
// written down in docs/voice.md: the first sample format of kFormatOrder the
// device takes, the rate nearest 48000 Hz, the device's smallest channel
// count, periods of about 10 ms.
#pragma once

#include <memory>

#include "src/voice/capture.hpp"

namespace kestrun::voice {

std::shared_ptr<CaptureSource> make_alsa_capture_source();

}  // namespace kestrun::voice
