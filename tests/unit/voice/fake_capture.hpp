// A scripted capture source: a fixed configuration, an optional open delay
// or failure, stream errors, then float buffers at a given pace; counts what
// was opened and what still runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/voice/capture.hpp"

namespace voice_test {

using namespace kestrun;
using namespace kestrun::voice;

// Copied from source to device to stream, so changing a script after building the source has no
// effect on it. The defaults open at once, deliver nothing and report no error.
struct FakeScript {
  InputConfig config{"fake", SampleFormat::f32, 1, 48000};
  std::chrono::milliseconds open_delay{0};
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  int stream_errors = 0;  // reported before the first buffer
  std::vector<std::vector<float>> buffers;
  std::chrono::milliseconds pacing{0};  // pause after each buffer
};

// Shared by pointer between source, device and stream, so a test can still read the counts after
// the meter has dropped them. They are atomic because the stream's thread and the test's thread
// both use them.
struct FakeCounters {
  std::atomic<int> opened{0};
  std::atomic<int> running{0};  // streams started and not yet dropped
  std::atomic<int> buffers_delivered{0};
};

class FakeStream final : public CaptureStream {
 public:
  FakeStream(FakeScript script, std::shared_ptr<FakeCounters> counters, DataCallback on_data,
             ErrorCallback on_error)
      : counters_(std::move(counters)) {
    // Counted before the thread starts, so a stream that is already delivering is never seen as
    // not running.
    counters_->running++;
    // Started in the constructor's body, when the mutex, condition variable and stop flag it uses
    // are initialised. The script and callbacks move into the thread's function, so the buffers
    // outlive each span handed to on_data.
    thread_ = std::thread([this, script = std::move(script), on_data = std::move(on_data),
                           on_error = std::move(on_error)] {
      for (int i = 0; i < script.stream_errors; ++i)
        on_error("fake stream fault " + std::to_string(i));
      for (const auto& buffer : script.buffers) {
        // Checked before each buffer, so a stop also ends an unpaced script early. A callback
        // already under way is finished first.
        if (stopping()) return;
        on_data(SampleSpan(std::span<const float>(buffer)));
        // Raised after on_data returns: a test that reads 3 knows that three callbacks are
        // complete, not merely begun.
        counters_->buffers_delivered++;
        if (script.pacing.count() > 0 && wait_stop(script.pacing)) return;
      }
    });
  }
  // Stops and joins, so no callback runs once the stream is gone, and running falls only after
  // that. It must not be called from within a callback, since a thread cannot join itself.
  ~FakeStream() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    counters_->running--;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // True means a stop was requested, false that the whole pause passed. The predicate covers
  // spurious wake-ups and a stop set before the wait began, whose notification would otherwise be
  // missed.
  bool wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stop_; });
  }
  std::shared_ptr<FakeCounters> counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class FakeDevice final : public CaptureDevice {
 public:
  FakeDevice(FakeScript script, std::shared_ptr<FakeCounters> counters)
      : script_(std::move(script)), counters_(std::move(counters)) {}
  const InputConfig& config() const override { return script_.config; }
  Result<std::unique_ptr<CaptureStream>, std::string> start(DataCallback on_data,
                                                            ErrorCallback on_error) override {
    // Fails after a successful open, which lets a test reach the build step separately from
    // open_error. Otherwise the stream gets its own copy of the script and does not depend on this
    // device staying alive.
    if (script_.start_error) return fail(*script_.start_error);
    return std::unique_ptr<CaptureStream>(
        std::make_unique<FakeStream>(script_, counters_, std::move(on_data), std::move(on_error)));
  }

 private:
  FakeScript script_;
  std::shared_ptr<FakeCounters> counters_;
};

class FakeSource final : public CaptureSource {
 public:
  explicit FakeSource(FakeScript script) : script_(std::move(script)) {}
  Result<std::unique_ptr<CaptureDevice>, std::string> open_default_input() override {
    // Counts attempts, not successes: it rises before the delay and before a scripted failure, so
    // 0 proves that the source was not touched.
    counters->opened++;
    if (script_.open_delay.count() > 0) std::this_thread::sleep_for(script_.open_delay);
    if (script_.open_error) return fail(*script_.open_error);
    return std::unique_ptr<CaptureDevice>(std::make_unique<FakeDevice>(script_, counters));
  }
  std::shared_ptr<FakeCounters> counters = std::make_shared<FakeCounters>();

 private:
  FakeScript script_;
};

// Polls `done` until it holds or 10 s pass; returns its last answer.
template <class Pred>
bool wait_until(Pred done) {
  // The condition is tested before the clock, so one that already holds succeeds without sleeping.
  // It runs again on each pass and should be cheap and free of side effects.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// n samples alternating +a and -a: RMS a.
inline std::vector<float> square(std::size_t n, float a = 1.0f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i % 2 == 0) ? a : -a;
  return out;
}

}  // namespace voice_test
