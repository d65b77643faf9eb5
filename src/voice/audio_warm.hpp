// Warms GStreamer up at start so the first dictation does not wait for the
// plugin registry; audio_ready waits for it.
#pragma once

#include <chrono>

namespace kestrun_lib::audio_warm {

// Loads libgstreamer-1.0.so.0, runs gst_init_check, logs
// "audio.warm ok={ok} ms={ms}" and marks the warm-up finished. A missing
// library or symbol only makes ok false.
void run();
// Marks the warm-up finished (idempotent).
void set_finished();
bool finished();
// Waits until finished or the timeout passes; returns finished().
bool wait_finished(std::chrono::milliseconds timeout);

}  // namespace kestrun_lib::audio_warm
