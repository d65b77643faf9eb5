// The banner window: where it goes and how large it is, the commands its page
// calls, and the popup timer that hides it when the page stops confirming it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "src/notify/state.hpp"

namespace kestrun::notify {

inline constexpr double kBannerWidth = 532;  // logical pixels
inline constexpr double kBottomMargin = 16;  // left free below the window
inline constexpr double kMinMaxHeight = 80;  // the tallest it may be is never less
inline constexpr std::chrono::seconds kPopupTick{1};
inline constexpr std::chrono::seconds kPopupStale{8};

// The window's size and place on a monitor for a content height in logical
// pixels; none when the height is below one pixel (the window is hidden).
std::optional<Placement> banner_geometry(const WorkArea& area, double height);

// The monitor for `monitor_mode` ("cursor": under the pointer; anything else:
// the main window's), else the primary one; none when there is no monitor.
std::optional<WorkArea> choose_monitor(NotifyWindows& windows, const std::string& monitor_mode);

// The banner window, built when missing; starts the popup timer.
Result<void> notify_window(NotifyState& state);
void focus_main_window(NotifyState& state);

CmdResult<void> notify_layout(NotifyState& state, double height);
CmdResult<void> notify_focus(NotifyState& state, bool focus);

// Starts the state's popup timer thread (detached) the first time.
void ensure_popup_timer(NotifyState& state);
// One tick of the timer: hides the window when it was shown more than 8
// seconds ago and not confirmed since. True when it hid it.
bool popup_tick(NotifyState& state);

}  // namespace kestrun::notify
