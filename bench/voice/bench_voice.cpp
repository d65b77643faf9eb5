// One 10 ms buffer (480 samples, 48 kHz mono) through the meter's data
// callback, against the floor: a plain sum of squares over the same buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "src/voice/level.hpp"

using namespace kestrun::voice;

namespace {

constexpr std::size_t kSamples = 480;

// Speech-like noise at about 20 dB under full scale.
template <class T>
std::vector<T> buffer() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<T> out(kSamples);
  for (auto& s : out) {
    float v = std::clamp(noise(rng), -1.0f, 1.0f);
    if constexpr (std::is_floating_point_v<T>) {
      s = v;
    } else {
      s = static_cast<T>(v * 32767.0f);
    }
  }
  return out;
}

template <class T>
void BM_level(benchmark::State& st) {
  auto samples = buffer<T>();
  LevelState level([] { return std::chrono::steady_clock::now(); }, [](float) { return true; },
                   std::make_shared<std::atomic<std::uint64_t>>(0), 48000, 1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(samples.data());
    on_buffer(level, std::span<const T>(samples));
    benchmark::DoNotOptimize(level.level);
  }
}

template <class T>
void BM_sum_of_squares(benchmark::State& st) {
  auto samples = buffer<T>();
  for (auto _ : st) {
    benchmark::DoNotOptimize(samples.data());
    double sum = 0.0;
    for (T s : samples) {
      double v = static_cast<double>(s);
      sum += v * v;
    }
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK_TEMPLATE(BM_level, std::int16_t);
BENCHMARK_TEMPLATE(BM_sum_of_squares, std::int16_t);
BENCHMARK_TEMPLATE(BM_level, float);
BENCHMARK_TEMPLATE(BM_sum_of_squares, float);

}  // namespace

BENCHMARK_MAIN();
