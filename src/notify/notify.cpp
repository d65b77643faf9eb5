/*
 * Reports as JSON whether the banner window can show banners.
 */
#include "src/notify/notify.hpp"

namespace kestrun_lib::notify {

std::atomic<bool> banner_window{true};

nlohmann::json notify_caps() {
  return {{"banner", banner_window.load()}};
}

}  // namespace kestrun_lib::notify
