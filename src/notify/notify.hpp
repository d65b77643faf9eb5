// The notification centre's managed state and the banner-window capability.
// The items, the popup and the notification commands join this module later.
#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

namespace kestrun_lib::notify {

// Whether the always-on-top "notify" window can show banners: true at load,
// set once at start-up (false on a Wayland display).
extern std::atomic<bool> banner_window;

struct NotifyState {};

// notify_caps: {banner}.
nlohmann::json notify_caps();

}  // namespace kestrun_lib::notify
