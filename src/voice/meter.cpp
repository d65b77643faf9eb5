#include "src/voice/meter.hpp"

#include <memory>
#include <mutex>

namespace kestrun_lib::voice_meter {

namespace {
struct Meter {};  // the capture session, once it exists
std::mutex slot_mu;
std::unique_ptr<Meter> slot;
}  // namespace

void stop() {
  std::unique_ptr<Meter> running;
  {
    std::lock_guard lock(slot_mu);
    running = std::move(slot);
  }
  // Dropped outside the lock: stopping capture may wait for its thread.
}

}  // namespace kestrun_lib::voice_meter
