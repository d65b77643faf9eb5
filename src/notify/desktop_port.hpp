// What the notification centre needs of the desktop, without knowing how the
// desktop provides it: the banner window and the main window (the GTK side
// implements these in src/desktop/), and the desktop's notification service
// (the session-bus client). A process without a display gets NoWindows and no
// notification service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::notify {

// A monitor's work area (the part panels leave free), in physical pixels.
struct WorkArea {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 1;
};

struct Point {
  int64_t x = 0;
  int64_t y = 0;
};

// Where and how large the banner window goes, in physical pixels.
struct Placement {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Placement&) const = default;
};

// The windows labelled "notify" and "main". Every call may block while the
// windowing thread carries it out, so none is made under the centre's lock.
class NotifyWindows {
 public:
  virtual ~NotifyWindows() = default;
  // The banner window, built hidden and click-through when it does not exist.
  virtual Result<void> open_notify_window() = 0;
  // Click-through, then hidden; nothing when the window does not exist.
  // Failures are ignored.
  virtual void hide_notify_window() = 0;
  // In this order: clicks accepted, size, position, shown. The first step
  // that fails ends it with its error text.
  virtual Result<void> show_notify_window(const Placement& placement) = 0;
  // Whether the banner window may take keyboard focus; true also focuses it.
  virtual Result<void> set_notify_focus(bool focus) = 0;
  // Unminimise, show and focus "main" when it exists; failures are ignored.
  virtual void focus_main_window() = 0;
  // The activation token a desktop notification handed over, applied to
  // "main" before it is focused; nothing when "main" does not exist.
  virtual void set_main_startup_id(const std::string& token) = 0;

  virtual std::optional<Point> cursor_position() = 0;
  virtual std::optional<WorkArea> monitor_at(Point point) = 0;
  virtual std::optional<WorkArea> main_window_monitor() = 0;
  virtual std::optional<WorkArea> primary_monitor() = 0;
};

// No display: there is nothing to build, show or focus, and no monitor.
class NoWindows final : public NotifyWindows {
 public:
  Result<void> open_notify_window() override { return Ok{}; }
  void hide_notify_window() override {}
  Result<void> show_notify_window(const Placement&) override { return Ok{}; }
  Result<void> set_notify_focus(bool) override { return Ok{}; }
  void focus_main_window() override {}
  void set_main_startup_id(const std::string&) override {}
  std::optional<Point> cursor_position() override { return std::nullopt; }
  std::optional<WorkArea> monitor_at(Point) override { return std::nullopt; }
  std::optional<WorkArea> main_window_monitor() override { return std::nullopt; }
  std::optional<WorkArea> primary_monitor() override { return std::nullopt; }
};

// One button of a desktop notification: the label shown and the action key
// reported back when it is pressed.
struct Button {
  std::string label;
  std::string key;
};

// The desktop's notification service.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows `item` as a desktop notification (replacing the earlier one of the
  // same `key`) and keeps track of it for its clicks.
  virtual Result<void> send(const nlohmann::json& item, const std::string& title,
                            const std::string& body, const std::vector<Button>& buttons) = 0;
  // Closes and forgets every desktop notification whose item matches `text`.
  virtual void close_matching(const std::string& text) = 0;
};

// What start-up attaches to the centre.
struct Desktop {
  std::shared_ptr<NotifyWindows> windows = std::make_shared<NoWindows>();
  std::shared_ptr<DesktopNotifications> notifications;  // none without a session bus client
};

}  // namespace kestrun::notify
