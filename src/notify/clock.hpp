// The monotonic clock of the banner window: when it was shown, and the popup
// timer's sleep. Tests put a clock of their own in its place.
#pragma once

#include <chrono>
#include <memory>

namespace kestrun::notify {

class PopupClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PopupClock() = default;
  virtual time_point now() = 0;
  // Returns once `span` has passed (an interrupted sleep sleeps the rest).
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<PopupClock> monotonic_clock();

}  // namespace kestrun::notify
