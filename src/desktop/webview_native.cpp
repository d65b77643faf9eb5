/*
 * Gives each ready webview its native settings and answers its navigation requests. The plugin
 * object holds no state and forwards to free functions: readiness queues a main-thread job that
 * ends in configure_webkit, while navigation is decided at once from the URL alone.
 */
#include "src/desktop/webview_native.hpp"

#include <webkit2/webkit2.h>

#include "core/log/log.hpp"

namespace kestrun::desktop::webview_native {

namespace {

class WebviewNative final : public kestrun::shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }
  void on_webview_ready(kestrun::shell::Window& window) override {
    // The namespace qualifier is needed: a plain call would find this member again and recurse
    // without end.
    webview_native::on_webview_ready(window);
  }
  bool allow_navigation(const kestrun::shell::Window&, const kestrun::shell::Url& url) override {
    return webview_native::allow_navigation(url);
  }
};

}  // namespace

void configure_webkit(WebKitWebView* view) {
  if (!view) return;
  // The extra reference keeps the view alive until the last call here, even if its owner drops it
  // meanwhile.
  g_object_ref(view);
  if (WebKitSettings* settings = webkit_web_view_get_settings(view))
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_object_unref(view);
}

int on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, void*) {
  return TRUE;
}

void on_webview_ready(kestrun::shell::Window& window) {
  std::string label = window.label();
  // Held weakly: the job must not keep a closed window alive.
  std::weak_ptr<kestrun::shell::Window> weak = window.shared_from_this();
  bool handed = window.app().run_on_main([weak] {
    if (auto w = weak.lock()) configure_webkit(w->webview());
  });
  if (!handed)
    KLOG_AT(log::Level::warn, "kestrun_lib::webview_native",
            "webview.native " + label + " skipped: the application is shutting down");
}

std::shared_ptr<kestrun::shell::Plugin> plugin() {
  return std::make_shared<WebviewNative>();
}

}  // namespace kestrun::desktop::webview_native
