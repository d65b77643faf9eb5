// The program's own webview plugin "webview-native": every webview gets
// clipboard access for page scripts and no WebKit context menu, and may only
// navigate within the embedded interface.
#pragma once

#include <memory>
#include <string>

#include "shell/gtk/app.hpp"

typedef struct _WebKitContextMenu WebKitContextMenu;
typedef union _GdkEvent GdkEvent;
typedef struct _WebKitHitTestResult WebKitHitTestResult;

namespace kestrun::desktop::webview_native {

inline constexpr std::string_view kPluginName = "webview-native";

// The navigation check on a parsed URL (scheme and host in lower case): the
// embedded interface's own scheme and "about" pass; http and https only on
// the interface's local host (any port or path); everything else is refused.
inline bool allow_navigation(const kestrun::shell::Url& url) {
  if (url.scheme == kestrun::shell::kAppScheme || url.scheme == "about") return true;
  if (url.scheme == "http" || url.scheme == "https")
    return !url.host.empty() && url.host == kestrun::shell::kAppHost;
  return false;
}

// Main thread: clipboard access on, WebKit's context menu off.
void configure_webkit(WebKitWebView* view);
// "context-menu" handler: always handled, so WebKit shows nothing.
int on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                    WebKitHitTestResult* hit, void* data);
// Hands configure_webkit for the window's webview to the main thread.
void on_webview_ready(kestrun::shell::Window& window);

std::shared_ptr<kestrun::shell::Plugin> plugin();

}  // namespace kestrun::desktop::webview_native
