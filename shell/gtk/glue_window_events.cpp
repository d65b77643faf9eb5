// Window signals turned into run events.
#include "shell/gtk/internal/glue.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace kestrun::shell {

// Remembers the latest press in root coordinates, cut to whole numbers: 100.7 becomes 100. GDK
// reports double and triple clicks as extra events of other types, which are skipped. FALSE lets
// the press travel on to the page.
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

// Clears the flag only; the recorded button, position and time stay but count for nothing while
// have_press is false.
gboolean App::Glue::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->native().have_press = false;
  return FALSE;
}

// Takes the event by value so it can stamp the window's label on it. The window's own handlers run
// first, then the application's.
void App::Glue::window_event(Window* w, RunEvent ev) {
  ev.label = w->label();
  // Copied: a handler may add another.
  auto handlers = w->native().event_handlers;
  for (auto& h : handlers) h(*w, ev);
  w->app_->dispatch_event(ev);
}

namespace {

// Answers the page's waiting dialog and takes the question off the screen.
void drop_unload_question(Window::Native& n, bool leave) {
  // The answer is set before the dialog is closed, since closing is what lets the page continue
  // with it. The unref matches the reference taken in on_script_dialog.
  if (n.unload_dialog) {
    webkit_script_dialog_confirm_set_confirmed(n.unload_dialog, leave);
    webkit_script_dialog_close(n.unload_dialog);
    webkit_script_dialog_unref(n.unload_dialog);
    n.unload_dialog = nullptr;
  }
  // The field is cleared before the widget is destroyed, so a response arriving meanwhile no
  // longer matches in on_unload_answer.
  if (GtkWidget* question = std::exchange(n.unload_question, nullptr)) gtk_widget_destroy(question);
}

}  // namespace

// TRUE holds the close, FALSE lets GTK destroy the window. Normally this runs twice: the first
// pass asks the page and returns TRUE; once the page agrees, close_for_real sets close_agreed and
// closes again, and that pass goes through. A window without a webview closes on the first pass.
gboolean App::Glue::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  if (n.webview && !n.close_agreed) {
    // The user is being asked: the answer decides.
    if (n.unload_question) {
      gtk_window_present(GTK_WINDOW(n.unload_question));
      return TRUE;
    }
    // The page may hold the close for unsaved work; its "close" signal lets
    // it through. A second close while the page has not answered at all goes
    // ahead: a hung page must not keep the window open.
    if (!n.close_asked) {
      // Set before the page is asked, because the answer may arrive inside the call.
      n.close_asked = true;
      webkit_web_view_try_close(n.webview);  // may close the window at once
      return TRUE;
    }
  }
  // Reached only when the close is going ahead, so a close the page holds back reports nothing.
  window_event(w, RunEvent{RunEvent::Kind::WindowCloseRequested});
  return FALSE;  // the close goes ahead
}

// Does nothing once on_destroy has cleared n.window. close_agreed must be set before
// gtk_window_close, whose delete event comes back to on_delete and would otherwise ask the page
// again.
void App::Glue::close_for_real(Window* w) {
  Window::Native& n = w->native();
  if (!n.window) return;
  n.close_agreed = true;
  drop_unload_question(n, true);
  gtk_window_close(n.window);
}

void App::Glue::on_page_close(WebKitWebView*, gpointer data) {
  close_for_real(static_cast<Window*>(data));
}

void App::Glue::on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  // Only a close that was already asked for is completed. A web process that ends at any other
  // time leaves the window open.
  if (n.close_asked && !n.close_agreed) close_for_real(w);
}

// TRUE tells WebKit the dialog is handled here; alerts, prompts and other kinds return FALSE and
// keep WebKit's own.
gboolean App::Glue::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  const char* message = webkit_script_dialog_get_message(dialog);
  // Without the page's own words WebKit's dialog stays.
  if (!message || !*message || !n.window) return FALSE;
  // An earlier question still on screen is answered with "stay" before the new one takes its
  // place.
  drop_unload_question(n, false);
  GtkWidget* question = gtk_message_dialog_new(
      n.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message);
  // Pressing Enter without choosing keeps the page open.
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  // Holding a reference lets the answer come after this handler returns; WebKit keeps the page
  // waiting until the dialog is closed.
  n.unload_dialog = webkit_script_dialog_ref(dialog);
  n.unload_question = question;
  g_signal_connect(question, "response", G_CALLBACK(&Glue::on_unload_answer), w);
  gtk_widget_show(question);
  return TRUE;
}

void App::Glue::on_unload_answer(GtkDialog* question, gint response, gpointer data) {
  Window::Native& n = static_cast<Window*>(data)->native();
  // A response from a question that has since been replaced or dropped must not answer the current
  // one.
  if (GTK_WIDGET(question) != n.unload_question) return;
  // Anything but OK means stay, including dismissing the question from the window manager.
  bool leave = response == GTK_RESPONSE_OK;
  drop_unload_question(n, leave);
  // Kept open: the next close asks again.
  if (!leave) n.close_asked = false;
}

// GTK reports logical units and the events carry physical pixels: 800 by 600 at scale 2 becomes
// 1600 by 1200. One signal covers both moves and resizes, so each is compared with the last value
// and reported only if it changed.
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
    // Stored before the handlers run, so a configure they trigger is compared with the new size.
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
  // The mask tells that the state changed, not which way, so restoring is reported as well as
  // maximizing. The size is not compared with last_size here, but it is stored, so a following
  // configure with the same size stays silent.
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
  // The notification can come without a new value; only a real change is reported.
  if (s == w->native().last_scale) return;
  w->native().last_scale = s;
  RunEvent ev{RunEvent::Kind::WindowScaleFactorChanged};
  ev.scale_factor = s;
  window_event(w, ev);
}

void App::Glue::on_realize(GtkWidget* widget, gpointer data) {
  Window* w = static_cast<Window*>(data);
  // An empty input region makes pointer events pass through the window. It is applied here because
  // the GdkWindow it needs exists only once the widget is realized.
  if (w->native().ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), empty, 0, 0);
    cairo_region_destroy(empty);
  }
}

// Order matters: the pending question is answered and the signals are disconnected while the
// webview and content are still at hand. Then n.window is cleared, which stops flush_outbox and
// close_for_real. The application is told before the event goes out, so handlers of
// WindowDestroyed already find the window marked as destroyed.
void App::Glue::on_destroy(GtkWidget* widget, gpointer data) {
  Window* w = static_cast<Window*>(data);
  Window::Native& n = w->native();
  // Keep the Window alive until the handlers are gone.
  std::shared_ptr<Window> keep = w->shared_from_this();
  // Disconnected first, so that taking the question down cannot call back into on_unload_answer.
  if (n.unload_question) g_signal_handlers_disconnect_by_data(n.unload_question, w);
  drop_unload_question(n, false);
  n.outbox->close();
  g_signal_handlers_disconnect_by_data(widget, w);
  if (n.webview) g_signal_handlers_disconnect_by_data(n.webview, w);
  if (n.content) {
    g_signal_handlers_disconnect_by_data(n.content, w);
    // Gives up the reference held on the content and clears the pointer so nothing uses it
    // afterwards.
    g_object_unref(n.content);
    n.content = nullptr;
  }
  n.window = nullptr;
  w->destroyed_ = true;
  w->app_->window_destroyed(*w);
  window_event(w, RunEvent{RunEvent::Kind::WindowDestroyed});
}

}  // namespace kestrun::shell
