/*
 * Turns the RMS of a captured buffer into a smoothed level and decides whether that level is sent.
 * on_level maps the RMS to a target, moves state.level towards it, then asks throttle_allows for a
 * slot before calling the emitter. What lasts between buffers lives in the caller's LevelState.
 */
#include "src/voice/level.hpp"

#include <algorithm>
#include <charconv>

namespace kestrun::voice {

std::string_view format_word(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return "i8";
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::i64:
      return "i64";
    case SampleFormat::u8:
      return "u8";
    case SampleFormat::u16:
      return "u16";
    case SampleFormat::u32:
      return "u32";
    case SampleFormat::u64:
      return "u64";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::f64:
      return "f64";
  }
  return "?";
}

float target_for_rms(float rms) {
  constexpr float floor = std::numeric_limits<float>::min();  // smallest normal float
  if (std::isnan(rms) || rms < floor) rms = floor;
  // An RMS of 0.1 is -20 dB, so db is 40 and the result 40 / 54, about 0.74.
  float db = 20.0f * std::log10(rms) + 60.0f;
  return std::clamp(db / 54.0f, 0.0f, 1.0f);
}

float next_level(float level, float target, float dt) {
  if (target >= level) return target;
  return target + (level - target) * std::exp2(dt / -0.12f);
}

bool throttle_allows(std::chrono::nanoseconds& next_post, std::chrono::nanoseconds elapsed) {
  if (elapsed < next_post) return false;
  next_post += kEmitInterval;
  // With a slot due at 33.3 ms, a buffer at 40 ms sets the next to 66.7 ms and keeps the rhythm;
  // one at 100 ms is past that too, so 133.3 ms is taken.
  if (next_post <= elapsed) next_post = elapsed + kEmitInterval;
  return true;
}

std::string level_payload(float level) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, level);
  std::string_view number(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
  if (number.empty() || !std::isfinite(level)) number = "0.0";
  std::string out;
  out.reserve(16 + number.size());
  out += "{\"level\":";
  out += number;
  // A whole number still reads as a float: 0 is written 0.0.
  if (number.find_first_of(".e") == std::string_view::npos) out += ".0";
  out += '}';
  return out;
}

void on_level(LevelState& state, std::size_t sample_count, float rms) {
  float dt = static_cast<float>(sample_count) / state.samples_per_second;
  auto elapsed =
      std::max(std::chrono::nanoseconds::zero(),
               std::chrono::duration_cast<std::chrono::nanoseconds>(state.now() - state.started));
  // Runs before the throttle, so unsent buffers still count in the smoothing. An empty buffer
  // gives dt 0 and target 0, which leaves the level unchanged.
  state.level = next_level(state.level, target_for_rms(rms), dt);
  if (!throttle_allows(state.next_post, elapsed)) return;
  if (state.emit && state.emit(state.level)) state.posted->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kestrun::voice
