/*
 * Sizes, places, shows and hides the banner window. A layout call opens the window, picks a
 * monitor, computes the placement and stamps the show time. A detached timer thread compares that
 * stamp with the clock and hides the window once it is stale, so repeated layout calls keep it up.
 * The state's lock covers only field access and is released before window calls, which may block.
 */
#include "src/notify/banner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kestrun::notify {

namespace {

// Converting a double outside the target's range is undefined behaviour, so both ends are cut off
// before the cast.
uint32_t clamp_u32(double value) {
  if (!(value > 0)) return 0;  // NaN too
  constexpr double kMax = std::numeric_limits<uint32_t>::max();
  return value >= kMax ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
}

void popup_timer(std::weak_ptr<NotifyState> weak) {
  for (;;) {
    std::shared_ptr<PopupClock> clock;
    {
      auto state = weak.lock();
      if (!state) return;
      // Keep the clock, not the state, while sleeping.
      clock = state->clock_handle();
    }
    clock->sleep_for(kPopupTick);
    // Locked again after the sleep: the state may have gone meanwhile, and then the thread ends.
    auto state = weak.lock();
    if (!state) return;
    popup_tick(*state);
  }
}

}  // namespace

std::optional<Placement> banner_geometry(const WorkArea& area, double height) {
  if (!(height >= 1)) return std::nullopt;
  const double s = area.scale;
  Placement p;
  p.width = clamp_u32(std::round(kBannerWidth * s));
  // With area.height 1080 at scale 1.5 the limit is 1080 / 1.5 - 16 = 704 logical pixels, so a
  // height of 900 becomes 704 * 1.5 = 1056 physical ones.
  const double tallest = std::max(double(area.height) / s - kBottomMargin, kMinMaxHeight);
  p.height = clamp_u32(std::ceil(std::min(height, tallest) * s));
  const auto area_x = static_cast<int32_t>(area.x);
  const auto area_width = static_cast<uint32_t>(std::max<int64_t>(area.width, 0));
  // Centred when it fits: 1920 wide with a 798 window gives an offset of 561. A wider window
  // starts at the left edge instead of letting the unsigned subtraction wrap.
  p.x = area_width >= p.width ? area_x + static_cast<int32_t>((area_width - p.width) / 2) : area_x;
  p.y = static_cast<int32_t>(area.y);
  return p;
}

// In "cursor" mode a failed lookup goes straight to the primary monitor, without trying the main
// window's.
std::optional<WorkArea> choose_monitor(NotifyWindows& windows, const std::string& monitor_mode) {
  if (monitor_mode == "cursor") {
    if (auto point = windows.cursor_position())
      if (auto area = windows.monitor_at(*point)) return area;
  } else if (auto area = windows.main_window_monitor()) {
    return area;
  }
  return windows.primary_monitor();
}

Result<void> notify_window(NotifyState& state) {
  if (auto opened = state.desktop().windows->open_notify_window(); !opened) return opened;
  ensure_popup_timer(state);
  return Ok{};
}

void focus_main_window(NotifyState& state) {
  state.desktop().windows->focus_main_window();
}

CmdResult<void> notify_layout(NotifyState& state, double height) {
  if (auto window = notify_window(state); !window) return fail(CommandError(window.error()));
  auto windows = state.desktop().windows;
  // Written as a negation so that NaN hides the window too. Clearing shown_at leaves the timer
  // nothing to do.
  if (!(height >= 1)) {
    {
      std::lock_guard lock(state.mu);
      state.shown_at.reset();
    }
    windows->hide_notify_window();
    return Ok{};
  }
  std::string mode;
  {
    std::lock_guard lock(state.mu);
    mode = state.monitor;
  }
  auto area = choose_monitor(*windows, mode);
  if (!area) return fail(CommandError("nenhum monitor"));
  // banner_geometry returns none only for heights already turned away above, so the dereference
  // holds.
  const Placement placement = *banner_geometry(*area, height);
  {
    std::lock_guard lock(state.mu);
    state.shown_at = state.clock().now();
  }
  if (auto shown = windows->show_notify_window(placement); !shown)
    return fail(CommandError(shown.error()));
  return Ok{};
}

CmdResult<void> notify_focus(NotifyState& state, bool focus) {
  if (auto window = notify_window(state); !window) return fail(CommandError(window.error()));
  if (auto r = state.desktop().windows->set_notify_focus(focus); !r)
    return fail(CommandError(r.error()));
  return Ok{};
}

// The state must be owned by a shared_ptr; otherwise the weak pointer is empty and the thread ends
// at once.
void ensure_popup_timer(NotifyState& state) {
  std::call_once(state.popup_timer_started, [&] {
    std::weak_ptr<NotifyState> weak = state.weak_from_this();
    // A thread that cannot be started leaves the window to the page's own
    // reports; the next state (there is one per process) would try again.
    try {
      std::thread(&popup_timer, std::move(weak)).detach();
    } catch (const std::system_error&) {
    }
  });
}

bool popup_tick(NotifyState& state) {
  {
    std::lock_guard lock(state.mu);
    if (!state.shown_at) return false;
    const auto now = state.clock().now();
    // Exactly 8 seconds is not yet stale.
    if (now < *state.shown_at || now - *state.shown_at <= kPopupStale) return false;
    state.shown_at.reset();
  }
  state.desktop().windows->hide_notify_window();
  return true;
}

}  // namespace kestrun::notify
