#include "src/voice/voice_meter.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/oneshot.hpp"
#include "core/system/os_error.hpp"
#include "src/voice/alsa_capture.hpp"

namespace kestrun::voice::voice_meter {

namespace {

// The stop channel: any number of stop messages, or the sender gone.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop_sent = false;
  bool sender_gone = false;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> s) : s_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      signal(&StopState::sender_gone);
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~StopSender() { signal(&StopState::sender_gone); }

  void send() { signal(&StopState::stop_sent); }

 private:
  void signal(bool StopState::*what) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      (*s_).*what = true;
    }
    s_->cv.notify_all();
  }
  std::shared_ptr<StopState> s_;
};

// Waits for a stop or the sender's end; true when `limit` passed first.
bool wait_for_stop(StopState& s, std::chrono::nanoseconds limit) {
  std::unique_lock lock(s.mu);
  return !s.cv.wait_for(lock, limit, [&] { return s.stop_sent || s.sender_gone; });
}

struct MeterHandle {
  StopSender stop;
  std::uint64_t generation;
};

// The slot. Lock order: CURRENT's mutex is a leaf; nothing else is locked or
// called while it is held but moving a handle in or out.
std::mutex current_mu;
std::optional<MeterHandle> CURRENT;
std::atomic<std::uint64_t> NEXT_GENERATION{0};

// Empties the slot when it still holds this generation's meter.
void clear_generation(std::uint64_t generation) {
  std::optional<MeterHandle> dropped;
  {
    std::lock_guard lock(current_mu);
    if (CURRENT && CURRENT->generation == generation)
      dropped = std::exchange(CURRENT, std::nullopt);
  }
  // The handle goes here, outside the lock: its channel closes.
}

void log_warn(const std::string& text) {
  KLOG_AT(log::Level::warn, kLogTarget, text);
}
void log_info(const std::string& text) {
  KLOG_AT(log::Level::info, kLogTarget, text);
}

using StartResult = Result<void, std::string>;

void run_meter(MeterOptions options, OneshotSender<StartResult> result,
               std::shared_ptr<StopState> stop, std::uint64_t generation) {
  pthread_setname_np(pthread_self(), "voice-meter");
  auto posted = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto give_up = [&](const std::string& error) {
    log_warn("voice.meter.failed " + error);
    clear_generation(generation);
    (void)result.send(fail(std::string(kOpenFailed)));
  };

  auto device = options.source->open_default_input();
  if (!device) return give_up(device.error());
  const InputConfig config = (*device)->config();

  LevelState level(options.clock, std::move(options.emit), posted, config.rate, config.channels);
  auto on_data = [level = std::move(level)](const SampleSpan& samples) mutable {
    on_buffer(level, samples);
  };
  auto on_error = [reported = false](std::string_view error) mutable {
    if (reported) return;
    reported = true;
    log_warn("voice.meter.stream " + std::string(error));
  };
  auto stream = (*device)->start(std::move(on_data), std::move(on_error));
  if (!stream) return give_up(stream.error());

  log_info("voice.meter.open device=" + config.device +
           " format=" + std::string(format_word(config.format)) +
           " channels=" + std::to_string(config.channels) + " rate=" + std::to_string(config.rate));
  (void)result.send(Ok{});

  auto run_start = std::chrono::steady_clock::now();
  bool timeout = wait_for_stop(*stop, options.run_limit);
  stream->reset();  // capture stops, the device closes
  device->reset();
  clear_generation(generation);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  run_start)
                .count();
  log_info("voice.meter.close levels=" + std::to_string(posted->load()) +
           " ms=" + std::to_string(ms) + " timeout=" + (timeout ? "true" : "false"));
}

}  // namespace

CmdResult<void> start(MeterOptions options) {
  auto stop_state = std::make_shared<StopState>();
  std::uint64_t generation;
  {
    std::lock_guard lock(current_mu);
    if (CURRENT) return Ok{};  // the running meter goes on
    generation = NEXT_GENERATION.fetch_add(1);
    CURRENT.emplace(MeterHandle{StopSender(stop_state), generation});
  }

  auto [result_sender, result] = make_oneshot<StartResult>();
  auto start_wait = options.start_wait;
  try {
    std::thread(run_meter, std::move(options), std::move(result_sender), std::move(stop_state),
                generation)
        .detach();
  } catch (const std::system_error& e) {
    clear_generation(generation);
    log_warn("voice.meter.failed " + os_error_text(e.code()));
    return fail(CommandError(std::string(kOpenFailed)));
  }

  auto answer = result.wait_for(start_wait);
  if (!answer) answer = result.try_take();  // sent just as the wait ended
  if (answer) {
    if (*answer) return Ok{};
    return fail(CommandError(std::move(*answer).error()));
  }
  if (result.ready()) return fail(CommandError(std::string(kOpenFailed)));  // ended unanswered
  // The meter stays registered and may still open; a later stop ends it.
  log_warn("voice.meter.failed slow");
  return fail(CommandError(std::string(kSlowToOpen)));
}

void stop() {
  std::optional<MeterHandle> running;
  {
    std::lock_guard lock(current_mu);
    running = std::exchange(CURRENT, std::nullopt);
  }
  if (running) running->stop.send();
}

std::optional<std::uint64_t> current_generation() {
  std::lock_guard lock(current_mu);
  if (!CURRENT) return std::nullopt;
  return CURRENT->generation;
}

CmdResult<void> voice_meter_start(std::shared_ptr<kestrun::shell::EventSink> events) {
  MeterOptions options;
  options.source = make_alsa_capture_source();
  options.emit = [events = std::move(events)](float level) {
    // A level that reaches no window is not counted.
    return events->emit_to("main", kLevelEvent, level_payload(level)).has_value();
  };
  return start(std::move(options));
}

}  // namespace kestrun::voice::voice_meter
