// The notification centre's managed state: the in-app items the interface
// posted, how the banner window picks its monitor, when it was last shown and
// the interface's theme. Also the process-wide banner capability.
//
// Lock order: NotifyState::mu is taken alone; while it is held the only other
// call made is sending "notify-changed" (the event sink only queues it), never
// a window call and never the desktop-notification tables.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge.hpp"
#include "src/notify/clock.hpp"
#include "src/notify/desktop_port.hpp"

namespace kestrun::notify {

// Whether the always-on-top "notify" window can show banners: true at load,
// set once at start-up (false on a Wayland display).
extern std::atomic<bool> banner_window;

// notify_caps: {banner}.
nlohmann::json notify_caps();

class NotifyState : public std::enable_shared_from_this<NotifyState> {
 public:
  explicit NotifyState(std::shared_ptr<PopupClock> clock = monotonic_clock());

  // Guards the four fields below.
  std::mutex mu;
  // Kept as the interface sent them, key order included.
  std::vector<nlohmann::ordered_json> items;       // oldest first; at most 20 after a push
  std::string monitor;                             // "app", "cursor", ...; set by every push
  std::optional<PopupClock::time_point> shown_at;  // absent while hidden
  nlohmann::ordered_json theme;                    // as sent too; null until the first push

  // Attached once by start-up before the first command; a process that never
  // attaches one has no windows and no desktop notifications.
  void attach(Desktop desktop);
  Desktop desktop() const;
  PopupClock& clock() const { return *clock_; }
  std::shared_ptr<PopupClock> clock_handle() const { return clock_; }

  // The popup timer is started once per state (the application has one).
  std::once_flag popup_timer_started;

 private:
  std::shared_ptr<PopupClock> clock_;
  mutable std::mutex desktop_mu_;  // guards desktop_ only; taken alone
  Desktop desktop_;
};

// Whether `item` matches `text`: an object whose `id` or `key` is that string.
bool item_matches(const nlohmann::ordered_json& item, std::string_view text);
// The same for an item the desktop's notification service keeps.
bool item_matches(const nlohmann::json& item, std::string_view text);

// Removes the items matching `text` and returns them in list order.
std::vector<nlohmann::ordered_json> take_matching(std::vector<nlohmann::ordered_json>& items,
                                                  std::string_view text);

// {"items": [...], "theme": ...} as JSON text, keys in this order. Call with
// the lock held.
std::string notify_snapshot(const NotifyState& state);

// Sends "notify-changed" with the snapshot to "notify". Call with the lock
// held, so the window receives the snapshots in the order of the changes.
void emit_notify_changed(kestrun::shell::EventSink& events, const NotifyState& state);

}  // namespace kestrun::notify
