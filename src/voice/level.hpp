// The microphone level: one loudness value between 0 and 1 per captured
// buffer, smoothed (instant rise, decay halving the excess every 0.12 s of
// audio) and sent at most once per 1/30 s. Pure code: the clock and the
// emitter are given by the caller, so tests drive it with their own time.
//
// on_buffer runs on the capture thread for every buffer: it works in place
// over the samples and allocates nothing but what the emitter needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestrun::voice {

// The sample formats a capture source may deliver, with the words the log
// uses for them.
enum class SampleFormat : std::uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };
std::string_view format_word(SampleFormat format);

// One buffer of interleaved samples (all channels as one series).
using SampleSpan = std::variant<std::span<const std::int8_t>, std::span<const std::int16_t>,
                                std::span<const std::int32_t>, std::span<const std::int64_t>,
                                std::span<const std::uint8_t>, std::span<const std::uint16_t>,
                                std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                std::span<const float>, std::span<const double>>;

// A sample as a float in -1..1. Integer formats: the centred value becomes a
// float first and is then scaled by a power of two in float arithmetic.
inline float sample_value(std::int8_t s) {
  return static_cast<float>(s) * 0x1p-7f;
}
inline float sample_value(std::int16_t s) {
  return static_cast<float>(s) * 0x1p-15f;
}
inline float sample_value(std::int32_t s) {
  return static_cast<float>(s) * 0x1p-31f;
}
inline float sample_value(std::int64_t s) {
  return static_cast<float>(s) * 0x1p-63f;
}
inline float sample_value(std::uint8_t s) {
  return static_cast<float>(static_cast<int>(s) - 128) * 0x1p-7f;
}
inline float sample_value(std::uint16_t s) {
  return static_cast<float>(static_cast<std::int32_t>(s) - 32768) * 0x1p-15f;
}
inline float sample_value(std::uint32_t s) {
  return static_cast<float>(static_cast<std::int64_t>(s) - (std::int64_t{1} << 31)) * 0x1p-31f;
}
inline float sample_value(std::uint64_t s) {
  // s − 2^63 without overflow: flipping the top bit gives it as a signed value.
  return static_cast<float>(static_cast<std::int64_t>(s ^ (std::uint64_t{1} << 63))) * 0x1p-63f;
}
inline float sample_value(float s) {
  return s;
}
inline float sample_value(double s) {
  return static_cast<float>(s);
}

// Root mean square of the converted samples, summed in double; NaN for an
// empty buffer.
template <class T>
float buffer_rms(std::span<const T> samples) {
  if (samples.empty()) return std::numeric_limits<float>::quiet_NaN();
  double sum = 0.0;
  for (T s : samples) {
    double v = sample_value(s);
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The level a buffer of this RMS asks for: 0 at 60 dB below full scale (and
// for NaN), 1 from 54 dB above that.
float target_for_rms(float rms);

// The level after a buffer of `dt` seconds of audio asking for `target`:
// rises at once, else the excess over the target halves every 0.12 s.
float next_level(float level, float target, float dt);

inline constexpr std::chrono::nanoseconds kEmitInterval{33'333'333};

// Whether an event may go out at `elapsed`; moves `next_post` on when it may.
// After a stall the next slot is counted from now, so no burst follows.
bool throttle_allows(std::chrono::nanoseconds& next_post, std::chrono::nanoseconds elapsed);

// {"level":x}: the float written in its shortest form, 0 as 0.0.
std::string level_payload(float level);

// What the data callback keeps between buffers; touched only on the capture
// thread, but for `posted`.
struct LevelState {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Emit = std::function<bool(float level)>;  // true when delivered

  LevelState(Clock clock, Emit emit, std::shared_ptr<std::atomic<std::uint64_t>> posted,
             std::uint32_t rate, std::uint16_t channels)
      : now(std::move(clock)),
        emit(std::move(emit)),
        posted(std::move(posted)),
        started(now()),
        samples_per_second(static_cast<float>(std::max<std::uint32_t>(rate, 1)) *
                           static_cast<float>(std::max<std::uint16_t>(channels, 1))) {}

  Clock now;
  Emit emit;
  std::shared_ptr<std::atomic<std::uint64_t>> posted;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds next_post{0};
  float level = 0.0f;
  float samples_per_second;
};

// One buffer through the meter: level update, then at most one emit.
void on_level(LevelState& state, std::size_t sample_count, float rms);

template <class T>
void on_buffer(LevelState& state, std::span<const T> samples) {
  on_level(state, samples.size(), buffer_rms(samples));
}

inline void on_buffer(LevelState& state, const SampleSpan& samples) {
  std::visit([&state](auto span) { on_buffer(state, span); }, samples);
}

}  // namespace kestrun::voice
