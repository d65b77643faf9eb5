#include "src/voice/audio_warm.hpp"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "src/core/log/log.hpp"

namespace kestrun_lib::audio_warm {

namespace {

struct WarmState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

WarmState& state() {
  static WarmState s;  // created on first use, by whichever side comes first
  return s;
}

}  // namespace

void run() {
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  // Kept loaded for the rest of the run: the webview's media uses it too.
  if (void* lib = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL)) {
    using InitCheck = int (*)(int*, char***, void**);
    if (auto init = reinterpret_cast<InitCheck>(dlsym(lib, "gst_init_check")))
      ok = init(nullptr, nullptr, nullptr) != 0;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  KLOG_AT(log::Level::info, "kestrun_lib::audio_warm",
          "audio.warm ok=" + std::string(ok ? "true" : "false") + " ms=" + std::to_string(ms));
  set_finished();
}

void set_finished() {
  WarmState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
  }
  s.cv.notify_all();
}

bool finished() {
  WarmState& s = state();
  std::lock_guard lock(s.mu);
  return s.finished;
}

bool wait_finished(std::chrono::milliseconds timeout) {
  WarmState& s = state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return s.finished; });
}

}  // namespace kestrun_lib::audio_warm
