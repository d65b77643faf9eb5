// Window signals turned into run events.
#include "shell/gtk/glue.hpp"

#include <algorithm>
#include <memory>

namespace kestrun_shell {

gboolean App::Glue::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  Window::Native& n = static_cast<Window*>(data)->native();
  if (ev->type == GDK_BUTTON_PRESS) {
    n.have_press = true;
    n.press_button = ev->button;
    n.press_x = gint(ev->x_root);
    n.press_y = gint(ev->y_root);
    n.press_time = ev->time;
  }
  return FALSE;
}

gboolean App::Glue::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->native().have_press = false;
  return FALSE;
}

void App::Glue::window_event(Window* w, RunEvent ev) {
  ev.label = w->label();
  // Copied: a handler may add another.
  auto handlers = w->native().event_handlers;
  for (auto& h : handlers) h(*w, ev);
  w->app_->dispatch_event(ev);
}

gboolean App::Glue::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  window_event(static_cast<Window*>(data), RunEvent{RunEvent::Kind::WindowCloseRequested});
  return FALSE;  // the close goes ahead
}

gboolean App::Glue::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  int s = std::max(1, gtk_widget_get_scale_factor(widget));
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  PhysicalSize size{int64_t(width) * s, int64_t(height) * s};
  PhysicalPosition pos{int64_t(x) * s, int64_t(y) * s};
  if (size != n.last_size) {
    n.last_size = size;
    RunEvent ev{RunEvent::Kind::WindowResized};
    ev.size = size;
    window_event(w, ev);
  }
  if (pos != n.last_position) {
    n.last_position = pos;
    RunEvent ev{RunEvent::Kind::WindowMoved};
    ev.position = pos;
    window_event(w, ev);
  }
  return FALSE;
}

// Maximizing may come after the size change; report it as a resize too so
// handlers that ask is_maximized() see the new state.
gboolean App::Glue::on_window_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer data) {
  Window* w = static_cast<Window*>(data);
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    int s = std::max(1, gtk_widget_get_scale_factor(widget));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    RunEvent e{RunEvent::Kind::WindowResized};
    e.size = {int64_t(width) * s, int64_t(height) * s};
    w->native().last_size = e.size;
    window_event(w, e);
  }
  return FALSE;
}

gboolean App::Glue::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  RunEvent ev{RunEvent::Kind::WindowFocused};
  ev.focused = true;
  window_event(static_cast<Window*>(data), ev);
  return FALSE;
}

gboolean App::Glue::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  RunEvent ev{RunEvent::Kind::WindowFocused};
  ev.focused = false;
  window_event(static_cast<Window*>(data), ev);
  return FALSE;
}

void App::Glue::on_scale(GObject* obj, GParamSpec*, gpointer data) {
  Window* w = static_cast<Window*>(data);
  int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(obj)));
  if (s == w->native().last_scale) return;
  w->native().last_scale = s;
  RunEvent ev{RunEvent::Kind::WindowScaleFactorChanged};
  ev.scale_factor = s;
  window_event(w, ev);
}

void App::Glue::on_realize(GtkWidget* widget, gpointer data) {
  Window* w = static_cast<Window*>(data);
  if (w->native().ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), empty, 0, 0);
    cairo_region_destroy(empty);
  }
}

void App::Glue::on_destroy(GtkWidget* widget, gpointer data) {
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  // Keep the Window alive until the handlers are gone.
  std::shared_ptr<Window> keep = w->shared_from_this();
  n.outbox->close();
  g_signal_handlers_disconnect_by_data(widget, w);
  if (n.webview) g_signal_handlers_disconnect_by_data(n.webview, w);
  if (n.content) {
    g_signal_handlers_disconnect_by_data(n.content, w);
    g_object_unref(n.content);
    n.content = nullptr;
  }
  n.window = nullptr;
  w->destroyed_ = true;
  w->app_->window_destroyed(*w);
  window_event(w, RunEvent{RunEvent::Kind::WindowDestroyed});
}

}  // namespace kestrun_shell
