// Internal: the GTK side of a window, shared by app.cpp and window.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <vector>

#include "shell/bridge/outbox.hpp"
#include "shell/gtk/app.hpp"

namespace kestrun::shell {

struct Window::Native {
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<Outbox> outbox;
  bool flush_in_flight = false;
  bool ignore_cursor = false;
  std::function<void(Window&, PageLoad)> on_page_load;
  std::vector<std::function<void(Window&, const RunEvent&)>> event_handlers;
  PhysicalSize last_size;
  PhysicalPosition last_position;
  int last_scale = 1;
  bool maximized = false;
  // The last button press on the page, for start_dragging.
  bool have_press = false;
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // A close from outside the page asks the page first (its "beforeunload");
  // the page's "close" answer, a command's close or a gone page let it through.
  bool close_asked = false;
  bool close_agreed = false;
  // The question on screen while the page holds a close, and the page's
  // waiting dialog it answers.
  GtkWidget* unload_question = nullptr;
  WebKitScriptDialog* unload_dialog = nullptr;
};

Monitor monitor_info(GdkMonitor* m);

// Sends the next queued batch of the window's outbox to its page (main thread).
void flush_outbox(const std::shared_ptr<Window>& window);

}  // namespace kestrun::shell
