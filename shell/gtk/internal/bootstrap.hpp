// The page side of the bridge, injected at document start into every page of
// the application's windows (user scripts are exempt from the page policy).
#pragma once

#include <string>
#include <string_view>

namespace kestrun::shell {

// The name under which the page posts calls: window.webkit.messageHandlers.<name>.
inline constexpr const char* kMessageHandler = "kestrun";

// The bootstrap script for a window with this label.
std::string bootstrap_script(std::string_view window_label);

}  // namespace kestrun::shell
