// Stand-ins for the notification centre's surroundings: an event sink that
// records, windows that record what was asked of them, a clock that only
// moves when the test says so, and a centre set up over all three.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge.hpp"
#include "src/notify/clock.hpp"
#include "src/notify/desktop_port.hpp"
#include "src/notify/state.hpp"

namespace kestrun_test {

struct SentEvent {
  std::string window;  // empty: every window
  std::string event;
  std::string payload;
};

class RecordingSink final : public kestrun::shell::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({"", std::string(event), std::move(payload_json)});
    cv_.notify_all();
  }
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload) override {
    std::lock_guard lock(mu_);
    if (std::find(refused_.begin(), refused_.end(), window) != refused_.end())
      return kestrun::fail("no window labelled \"" + std::string(window) + "\"");
    events_.push_back({std::string(window), std::string(event), std::move(payload)});
    cv_.notify_all();
    return kestrun::Ok{};
  }
  // Events for `window` reach nothing from now on, as when it is missing.
  void refuse(std::string window) {
    std::lock_guard lock(mu_);
    refused_.push_back(std::move(window));
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SentEvent> named(std::string_view event) const {
    std::vector<SentEvent> out;
    for (auto& e : events())
      if (e.event == event) out.push_back(e);
    return out;
  }
  // Waits (up to 10 s) until `count` events named `event` were sent.
  bool wait_for(std::string_view event, std::size_t count = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.event == event ? 1 : 0;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentEvent> events_;
  std::vector<std::string> refused_;
};

// Records every call as one line ("open", "hide", "show 532x120+694+32",
// "focusable true", "focus main", "startup-id T"); monitors are set by the test.
class FakeWindows final : public kestrun::notify::NotifyWindows {
 public:
  using WorkArea = kestrun::notify::WorkArea;
  using Point = kestrun::notify::Point;

  std::optional<std::string> open_error;  // open_notify_window fails with it
  std::optional<WorkArea> main_monitor, primary;
  std::optional<Point> cursor;
  std::vector<std::pair<WorkArea, bool>> all_monitors;  // for monitor_at (area, contains cursor)

  kestrun::Result<void> open_notify_window() override {
    if (open_error) return kestrun::fail(*open_error);
    record("open");
    return kestrun::Ok{};
  }
  void hide_notify_window() override { record("hide"); }
  kestrun::Result<void> show_notify_window(const kestrun::notify::Placement& p) override {
    record("show " + std::to_string(p.width) + "x" + std::to_string(p.height) + "+" +
           std::to_string(p.x) + "+" + std::to_string(p.y));
    return kestrun::Ok{};
  }
  kestrun::Result<void> set_notify_focus(bool focus) override {
    record(std::string("focusable ") + (focus ? "true" : "false"));
    return kestrun::Ok{};
  }
  void focus_main_window() override { record("focus main"); }
  void set_main_startup_id(const std::string& token) override { record("startup-id " + token); }
  std::optional<Point> cursor_position() override { return cursor; }
  std::optional<WorkArea> monitor_at(Point point) override {
    for (auto& [area, _] : all_monitors)
      if (point.x >= area.x && point.y >= area.y && point.x < area.x + area.width &&
          point.y < area.y + area.height)
        return area;
    return std::nullopt;
  }
  std::optional<WorkArea> main_window_monitor() override { return main_monitor; }
  std::optional<WorkArea> primary_monitor() override { return primary; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls but "open" (made by every command that needs the window).
  std::vector<std::string> effects() const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c != "open") out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Time stands still until tick(): the popup timer's sleep returns only when
// the test moves the clock past its end, and tick() returns once the timer has
// handled that moment and sleeps again.
class ManualClock final : public kestrun::notify::PopupClock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds span) override {
    std::unique_lock lock(mu_);
    const auto until = now_ + span;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until; });
    --sleepers_;
    ++wakes_;
    cv_.notify_all();
  }
  // Moves the clock on; with a sleeping timer, waits until it has handled the
  // new time and sleeps again. False when no timer answered within 10 s.
  bool tick(std::chrono::nanoseconds span = std::chrono::seconds(1)) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!cv_.wait_until(lock, deadline, [&] { return sleepers_ > 0; })) return false;
    const auto seen = wakes_;
    now_ += span;
    cv_.notify_all();
    return cv_.wait_until(lock, deadline, [&] { return wakes_ > seen && sleepers_ > 0; });
  }
  // Moves the clock without waiting for anyone (no timer running).
  void advance(std::chrono::nanoseconds span) {
    std::lock_guard lock(mu_);
    now_ += span;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_ = time_point(std::chrono::hours(1000));
  int sleepers_ = 0;
  uint64_t wakes_ = 0;
};

// A notification state on fake windows (no desktop service) and a manual
// clock, with a sink for the events the test sends through it.
struct FakeNotifyCentre {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<kestrun::notify::NotifyState> state =
      std::make_shared<kestrun::notify::NotifyState>(clock);
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  RecordingSink events;

  FakeNotifyCentre() { state->attach({windows, nullptr}); }
};

}  // namespace kestrun_test
