// The microphone level meter: at most one at a time, registered in a
// process-wide slot. A start opens the default input on a "voice-meter"
// thread and waits up to 5 s for it; the thread sends levels until stop(),
// or ends by itself after 600 s. Audio is only measured, never kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/command_error.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/voice/capture.hpp"
#include "src/voice/level.hpp"

namespace kestrun::voice::voice_meter {

inline constexpr std::string_view kLogTarget = "kestrun_lib::voice_meter";
inline constexpr std::string_view kOpenFailed = "Não foi possível abrir o microfone";
inline constexpr std::string_view kSlowToOpen = "O microfone demorou a responder";
inline constexpr std::string_view kLevelEvent = "voice:level";

struct MeterOptions {
  std::shared_ptr<CaptureSource> source;
  // Sends one level; called on the capture thread.
  LevelState::Emit emit;
  LevelState::Clock clock = [] { return std::chrono::steady_clock::now(); };
  // How long a start waits for the device to open.
  std::chrono::nanoseconds start_wait = std::chrono::seconds(5);
  // How long a meter runs without a stop.
  std::chrono::nanoseconds run_limit = std::chrono::seconds(600);
};

// Registers and starts a meter unless one is registered already (then it
// does nothing and succeeds). Errors: kOpenFailed, kSlowToOpen (the meter
// stays registered and may still start).
CmdResult<void> start(MeterOptions options);

// Takes the meter out of the slot and tells its thread to end; returns at
// once, never fails.
void stop();

// The registered meter's generation; none when the slot is empty.
std::optional<std::uint64_t> current_generation();

// The command body: a meter over the default ALSA input whose levels go to
// the window "main" as "voice:level".
CmdResult<void> voice_meter_start(std::shared_ptr<kestrun::shell::EventSink> events);

}  // namespace kestrun::voice::voice_meter
