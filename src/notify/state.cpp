/*
 * Holds the shared state behind the notification commands: the attached desktop, the clock, and
 * the helpers that match, remove and serialise items. Commands take a copy of the desktop under
 * its own lock and use it after that lock is released. The item helpers do no locking themselves,
 * so callers hold the state's `mu` around them.
 */
#include "src/notify/state.hpp"
#include "core/json/json_text.hpp"

#include <thread>

namespace kestrun::notify {

std::atomic<bool> banner_window{true};

nlohmann::json notify_caps() {
  return {{"banner", banner_window.load()}};
}

namespace {

class SteadyClock final : public PopupClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    // sleep_for resumes after a signal with the time that is left.
    std::this_thread::sleep_for(span);
  }
};

}  // namespace

// One clock is shared by every caller; the static's initialisation is thread-safe.
std::shared_ptr<PopupClock> monotonic_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

NotifyState::NotifyState(std::shared_ptr<PopupClock> clock) : clock_(std::move(clock)) {}

void NotifyState::attach(Desktop desktop) {
  // Keeps `windows` non-null, because callers dereference it without a check; `notifications` may
  // stay null.
  if (!desktop.windows) desktop.windows = std::make_shared<NoWindows>();
  std::lock_guard lock(desktop_mu_);
  desktop_ = std::move(desktop);
}

// Returned by value: the copied shared_ptrs keep the windows and service alive during slow calls
// made without desktop_mu_.
Desktop NotifyState::desktop() const {
  std::lock_guard lock(desktop_mu_);
  return desktop_;
}

namespace {

template <class Json>
bool matches(const Json& item, std::string_view text) {
  if (!item.is_object()) return false;
  for (const char* field : {"id", "key"}) {
    auto it = item.find(field);
    // The type check comes first because get_ref throws on a non-string; a numeric id 5 does not
    // match "5".
    if (it != item.end() && it->is_string() && it->template get_ref<const std::string&>() == text)
      return true;
  }
  return false;
}

}  // namespace

bool item_matches(const nlohmann::ordered_json& item, std::string_view text) {
  return matches(item, text);
}

bool item_matches(const nlohmann::json& item, std::string_view text) {
  return matches(item, text);
}

std::vector<nlohmann::ordered_json> take_matching(std::vector<nlohmann::ordered_json>& items,
                                                  std::string_view text) {
  std::vector<nlohmann::ordered_json> taken;
  std::vector<nlohmann::ordered_json> kept;
  kept.reserve(items.size());
  // Splits the list in one pass and keeps the order of both halves: items a, b, c with b matching
  // leave a, c.
  for (auto& item : items) (item_matches(item, text) ? taken : kept).push_back(std::move(item));
  items = std::move(kept);
  return taken;
}

std::string notify_snapshot(const NotifyState& state) {
  // Built by hand so that "items" comes before "theme"; with nothing pushed yet it reads
  // {"items":[],"theme":null}.
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < state.items.size(); ++i) {
    if (i) out.push_back(',');
    out += json_text(state.items[i]);
  }
  out += "],\"theme\":";
  out += json_text(state.theme);
  out.push_back('}');
  return out;
}

void emit_notify_changed(kestrun::shell::EventSink& events, const NotifyState& state) {
  (void)events.emit_to("notify", "notify-changed", notify_snapshot(state));
}

}  // namespace kestrun::notify
