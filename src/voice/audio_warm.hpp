// Warms GStreamer up at start so the first dictation does not wait for the
// plugin registry; the command audio_ready waits for it without holding a
// thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestrun::voice::audio_warm {

inline constexpr std::string_view kLogTarget = "kestrun_lib::audio_warm";
inline constexpr std::string_view kGstreamerLibrary = "libgstreamer-1.0.so.0";
inline constexpr std::chrono::seconds kReadyDeadline{60};

// Loads `library` (kept loaded for the rest of the run), calls its
// gst_init_check with null arguments, logs "audio.warm ok={ok} ms={ms}" and
// marks the warm-up finished. A missing library or symbol only makes ok
// false.
void run(const std::string& library = std::string(kGstreamerLibrary));
// Marks the warm-up finished (once; later calls change nothing) and answers
// every waiting audio_ready.
void set_finished();
bool finished();

// true once the warm-up has finished, false when `deadline` passes first.
// Waits on the runtime's timer, never on a thread.
boost::asio::awaitable<bool> audio_ready(
    std::chrono::steady_clock::duration deadline = kReadyDeadline);

namespace testing {
// Back to "not finished", for tests that watch the wait itself.
void reset();
}  // namespace testing

}  // namespace kestrun::voice::audio_warm
