#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "src/voice/level.hpp"
#include "tests/unit/voice/fake_capture.hpp"

using namespace kestrun::voice;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

// A LevelState on a hand-driven clock, recording every emitted level.
struct Driven {
  steady_clock::time_point t0 = steady_clock::time_point() + std::chrono::hours(1);
  nanoseconds now{0};
  std::vector<float> emitted;
  std::vector<nanoseconds> emitted_at;
  bool deliver = true;
  std::shared_ptr<std::atomic<std::uint64_t>> posted =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  LevelState state;

  explicit Driven(std::uint32_t rate = 48000, std::uint16_t channels = 1)
      : state([this] { return t0 + now; },
              [this](float level) {
                emitted.push_back(level);
                emitted_at.push_back(now);
                return deliver;
              },
              posted, rate, channels) {}

  void feed(const std::vector<float>& samples) {
    on_buffer(state, std::span<const float>(samples));
  }
};

template <class T>
float target_of(std::vector<T> samples) {
  return target_for_rms(buffer_rms(std::span<const T>(samples)));
}

}  // namespace

TEST(VoiceLevel, SampleConversionsCentreAndScaleEachFormat) {
  EXPECT_EQ(sample_value(std::int8_t{-128}), -1.0f);
  EXPECT_EQ(sample_value(std::int8_t{64}), 0.5f);
  EXPECT_EQ(sample_value(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_value(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(sample_value(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(sample_value(std::numeric_limits<std::int64_t>::min()), -1.0f);
  EXPECT_EQ(sample_value(std::uint8_t{128}), 0.0f);
  EXPECT_EQ(sample_value(std::uint8_t{0}), -1.0f);
  EXPECT_EQ(sample_value(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_value(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_value(std::uint32_t{1u << 31}), 0.0f);
  EXPECT_EQ(sample_value(std::uint32_t{0}), -1.0f);
  EXPECT_EQ(sample_value(std::uint64_t{1} << 63), 0.0f);
  EXPECT_EQ(sample_value(std::uint64_t{0}), -1.0f);
  EXPECT_EQ(sample_value(std::numeric_limits<std::uint64_t>::max()), 1.0f);  // rounds up in float
  EXPECT_EQ(sample_value(-0.25f), -0.25f);
  EXPECT_EQ(sample_value(0.1), 0.1f);
}

TEST(VoiceLevel, TargetsOfTypicalBuffers) {
  // Silence and anything at or below 60 dB under full scale give 0.
  EXPECT_EQ(target_of(std::vector<float>(480, 0.0f)), 0.0f);
  EXPECT_EQ(target_of(voice_test::square(480, 0.001f)), 0.0f);
  EXPECT_EQ(target_of(voice_test::square(480, 0.0004f)), 0.0f);
  EXPECT_EQ(target_of(std::vector<std::uint8_t>(480, 128)), 0.0f);
  EXPECT_EQ(target_of(std::vector<std::uint16_t>(480, 32768)), 0.0f);
  // Full scale (60 dB over the floor, 54 needed) is clamped to 1.
  EXPECT_EQ(target_of(voice_test::square(480)), 1.0f);
  EXPECT_EQ(target_of(std::vector<std::int8_t>(480, -128)), 1.0f);
  EXPECT_EQ(target_of(std::vector<std::int16_t>(480, -32768)), 1.0f);
  // 30 dB under full scale.
  EXPECT_NEAR(target_of(voice_test::square(480, 0.0316f)), 0.556f, 0.001f);
  EXPECT_NEAR(target_of(std::vector<double>(480, 0.0316)), 0.556f, 0.001f);
  // Nothing measured: as for NaN, the floor.
  EXPECT_EQ(target_for_rms(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(VoiceLevel, EmptyBufferLeavesTheLevelAsItWas) {
  Driven d;
  d.feed({});
  EXPECT_EQ(d.state.level, 0.0f);
  d.feed(voice_test::square(480, 0.0316f));
  float before = d.state.level;
  ASSERT_GT(before, 0.5f);
  d.feed({});
  EXPECT_EQ(d.state.level, before);
}

TEST(VoiceLevel, ExcessHalvesAfterPointTwelveSecondsOfAudioHoweverItIsCut) {
  // 0.12 s of mono audio at 50 kHz is 6000 samples, which 1, 10 and 100
  // buffers share evenly.
  for (std::size_t pieces : {1u, 10u, 100u}) {
    Driven d(50000);
    d.feed(voice_test::square(480));
    ASSERT_EQ(d.state.level, 1.0f);
    for (std::size_t i = 0; i < pieces; ++i) d.feed(std::vector<float>(6000 / pieces, 0.0f));
    EXPECT_NEAR(d.state.level, 0.5f, 1e-4f) << pieces << " buffers";
  }
  // Stereo counts both channels: 0.12 s is twice the samples.
  Driven stereo(48000, 2);
  stereo.feed(voice_test::square(960));
  stereo.feed(std::vector<float>(11520, 0.0f));
  EXPECT_NEAR(stereo.state.level, 0.5f, 1e-4f);
  // Down to a quieter target the excess over it halves, not the level.
  Driven quieter(50000);
  quieter.feed(voice_test::square(480));
  quieter.feed(voice_test::square(6000, 0.0316f));
  EXPECT_NEAR(quieter.state.level, 0.556f + (1.0f - 0.556f) / 2, 1e-3f);
}

TEST(VoiceLevel, ThrottleSendsAboutThirtyASecondWithoutBurstAfterAStall) {
  Driven d;
  // 100 buffers a second for 3 s.
  for (int i = 0; i < 300; ++i) {
    d.now = milliseconds(10 * i);
    d.feed(voice_test::square(480));
    if (i == 0) {
      ASSERT_EQ(d.emitted.size(), 1u) << "the first buffer sends at once";
    }
  }
  EXPECT_GE(d.emitted.size(), 88u);
  EXPECT_LE(d.emitted.size(), 91u);
  EXPECT_EQ(d.posted->load(), d.emitted.size());
  // Event k never goes out before k slots of 1/30 s have passed.
  for (std::size_t k = 0; k < d.emitted_at.size(); ++k)
    EXPECT_GE(d.emitted_at[k], kEmitInterval * static_cast<long>(k)) << k;

  // A stall of 1 s, then buffers again: one event, then the usual pace.
  std::size_t before = d.emitted.size();
  nanoseconds resume = milliseconds(2990 + 1000);
  for (int i = 0; i < 10; ++i) {
    d.now = resume + milliseconds(10 * i);
    d.feed(voice_test::square(480));
  }
  // 0, 40 and 70 ms after the stall.
  EXPECT_EQ(d.emitted.size() - before, 3u);
  EXPECT_EQ(d.emitted_at[before], resume);
}

TEST(VoiceLevel, UndeliveredLevelsAreNotCounted) {
  Driven d;
  d.deliver = false;
  d.feed(voice_test::square(480));
  EXPECT_EQ(d.emitted.size(), 1u);
  EXPECT_EQ(d.posted->load(), 0u);
}

TEST(VoiceLevel, ClockBeforeTheStartCountsAsZero) {
  Driven d;
  d.now = -milliseconds(5);
  d.feed(voice_test::square(480));
  EXPECT_EQ(d.emitted.size(), 1u);
  d.now = milliseconds(1);
  d.feed(voice_test::square(480));
  EXPECT_EQ(d.emitted.size(), 1u);  // next slot is 33 ms after the start
}

TEST(VoiceLevel, PayloadWritesTheFloatWithAFractionPart) {
  struct Case {
    float level;
    const char* json;
  };
  for (auto c : {Case{0.0f, R"({"level":0.0})"}, Case{1.0f, R"({"level":1.0})"},
                 Case{0.5f, R"({"level":0.5})"}, Case{0.556f, R"({"level":0.556})"},
                 Case{1e-7f, R"({"level":1e-07})"}}) {
    EXPECT_EQ(level_payload(c.level), c.json);
  }
}
