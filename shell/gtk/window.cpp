/*
 * Runs window operations on the GTK main thread and hands their outcome back to the calling
 * thread. The methods that return a Result pass a closure to on_main, which checks that the window
 * still exists, runs the closure and turns a lost window or a shutdown into an error. The plain
 * getters and emit bypass that route. State shared with the GTK side sits in native_: the widgets,
 * the last mouse press, the event handlers and the flags for closing and for ignoring the pointer.
 * Sizes and positions cross this interface in physical pixels, while GTK works in logical ones, so
 * both directions convert by the scale factor.
 */
#include <cmath>

#include "shell/gtk/internal/bootstrap.hpp"
#include "shell/gtk/internal/native.hpp"

namespace kestrun::shell {

using kestrun::fail;
using kestrun::Ok;
using kestrun::Result;

Window::Window(App* app, std::string label)
    : app_(app), label_(std::move(label)), native_(std::make_unique<Native>()) {}

Window::~Window() = default;

// Runs f on the main thread and returns its Result. The closure captures this frame's locals by
// reference, f included, so run_on_main_sync must be done with it by the time it returns.
template <class F>
auto Window::on_main(F&& f) -> decltype(f()) {
  using R = decltype(f());
  // Starts empty so that a closure that never ran can be told apart from one that ran and failed.
  std::optional<R> out;
  bool ran = app_->run_on_main_sync([&] {
    // Checked inside the closure, on the thread that uses the widgets: a check made by the caller
    // beforehand could be out of date by the time f runs.
    if (!native_->window) {
      out.emplace(fail("window " + label_ + " is gone"));
      return;
    }
    out.emplace(f());
  });
  if (!ran || !out) return fail(std::string("the application is shutting down"));
  return std::move(*out);
}

GtkWindow* Window::gtk_window() const {
  return native_->window;
}
WebKitWebView* Window::webview() const {
  // The window pointer stands for both widgets: once it is null the webview pointer is not handed
  // out either.
  return native_->window ? native_->webview : nullptr;
}

// Only queues the event in the outbox: there is no trip through on_main, no check for a lost
// window and no result for the caller.
void Window::emit(std::string_view event, std::string payload_json) {
  native_->outbox->push_event(event, payload_json);
}

// Success means the script was handed to WebKit, not that it ran. No callback is given, so its
// value and any exception it throws are dropped.
Result<void> Window::eval(std::string script) {
  return on_main([&]() -> Result<void> {
    // The length is passed explicitly, so the script need not end at a NUL.
    webkit_web_view_evaluate_javascript(native_->webview, script.data(), gssize(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return Ok{};
  });
}

namespace {

// Kept at 1 or more because set_size and set_position divide by it.
int scale_of(GtkWindow* w) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
}

}  // namespace

Result<void> Window::show() {
  return on_main([&]() -> Result<void> {
    gtk_widget_show_all(GTK_WIDGET(native_->window));
    return Ok{};
  });
}

Result<void> Window::hide() {
  return on_main([&]() -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(native_->window));
    return Ok{};
  });
}

// Asks for the window to be closed, as its close button would, so close handlers still take part;
// destroy() below tears the widget down without asking.
Result<void> Window::close() {
  return on_main([&]() -> Result<void> {
    // The caller decided (the title bar asks before it sends the command):
    // the page is not asked again.
    native_->close_agreed = true;
    // close_agreed must already be set here, since the request leads to the handler that would
    // otherwise ask the page.
    gtk_window_close(native_->window);
    return Ok{};
  });
}

Result<void> Window::destroy() {
  return on_main([&]() -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(native_->window));
    return Ok{};
  });
}

Result<void> Window::minimize() {
  return on_main([&]() -> Result<void> {
    gtk_window_iconify(native_->window);
    return Ok{};
  });
}

Result<void> Window::unminimize() {
  return on_main([&]() -> Result<void> {
    gtk_window_deiconify(native_->window);
    return Ok{};
  });
}

Result<void> Window::maximize() {
  return on_main([&]() -> Result<void> {
    gtk_window_maximize(native_->window);
    return Ok{};
  });
}

Result<void> Window::unmaximize() {
  return on_main([&]() -> Result<void> {
    gtk_window_unmaximize(native_->window);
    return Ok{};
  });
}

Result<void> Window::toggle_maximize() {
  return on_main([&]() -> Result<void> {
    if (gtk_window_is_maximized(native_->window))
      gtk_window_unmaximize(native_->window);
    else
      gtk_window_maximize(native_->window);
    return Ok{};
  });
}

Result<bool> Window::is_maximized() {
  return on_main([&]() -> Result<bool> { return bool(gtk_window_is_maximized(native_->window)); });
}

Result<bool> Window::is_minimized() {
  return on_main([&]() -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(native_->window));
    // A window that is not realized has no GdkWindow yet and counts as not minimized.
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  });
}

Result<bool> Window::is_visible() {
  return on_main(
      [&]() -> Result<bool> { return bool(gtk_widget_get_visible(GTK_WIDGET(native_->window))); });
}

Result<bool> Window::is_focused() {
  return on_main([&]() -> Result<bool> { return bool(gtk_window_is_active(native_->window)); });
}

Result<void> Window::set_focus() {
  return on_main([&]() -> Result<void> {
    gtk_window_present(native_->window);
    // Presenting the window does not choose a widget inside it; the webview takes the focus so
    // that typing reaches the page.
    gtk_widget_grab_focus(GTK_WIDGET(native_->webview));
    return Ok{};
  });
}

Result<void> Window::set_focusable(bool focusable) {
  return on_main([&]() -> Result<void> {
    gtk_window_set_accept_focus(native_->window, focusable);
    // Accepting focus and taking it when first shown are separate hints, so both follow the same
    // flag.
    gtk_window_set_focus_on_map(native_->window, focusable);
    return Ok{};
  });
}

Result<void> Window::set_always_on_top(bool on_top) {
  return on_main([&]() -> Result<void> {
    gtk_window_set_keep_above(native_->window, on_top);
    return Ok{};
  });
}

Result<void> Window::set_skip_taskbar(bool skip) {
  return on_main([&]() -> Result<void> {
    gtk_window_set_skip_taskbar_hint(native_->window, skip);
    gtk_window_set_skip_pager_hint(native_->window, skip);
    return Ok{};
  });
}

Result<void> Window::set_title(std::string title) {
  return on_main([&]() -> Result<void> {
    gtk_window_set_title(native_->window, title.c_str());
    return Ok{};
  });
}

// Takes physical pixels and gives GTK logical ones, rounded up so that the window is never smaller
// than asked: a width of 1001 at scale 2 becomes 501, which inner_size() then reports as 1002.
Result<void> Window::set_size(PhysicalSize size) {
  return on_main([&]() -> Result<void> {
    if (size.width <= 0 || size.height <= 0)
      return fail(std::string("window size must be positive"));
    int s = scale_of(native_->window);
    int w = int(std::ceil(double(size.width) / s));
    int h = int(std::ceil(double(size.height) / s));
    // A window the user may not resize keeps its size request, so change both.
    if (!gtk_window_get_resizable(native_->window))
      gtk_widget_set_size_request(GTK_WIDGET(native_->webview), w, h);
    gtk_window_resize(native_->window, w, h);
    return Ok{};
  });
}

Result<PhysicalSize> Window::inner_size() {
  return on_main([&]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(native_->window, &w, &h);
    int s = scale_of(native_->window);
    return PhysicalSize{int64_t(w) * s, int64_t(h) * s};
  });
}

// Divides by the scale and drops the fraction toward zero: x = 101 at scale 2 moves to 50, and
// outer_position() would give 100 if the window landed there.
Result<void> Window::set_position(PhysicalPosition position) {
  return on_main([&]() -> Result<void> {
    int s = scale_of(native_->window);
    gtk_window_move(native_->window, int(position.x / s), int(position.y / s));
    return Ok{};
  });
}

Result<PhysicalPosition> Window::outer_position() {
  return on_main([&]() -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(native_->window, &x, &y);
    int s = scale_of(native_->window);
    return PhysicalPosition{int64_t(x) * s, int64_t(y) * s};
  });
}

namespace {

void apply_input_shape(GtkWindow* w, bool ignore) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return;  // applied on realize
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    // An empty region leaves no part of the window that takes the pointer, so clicks go to what
    // lies beneath. The null region in the other branch removes the shape, and the whole window
    // takes input again.
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

}  // namespace

Result<void> Window::set_ignore_cursor_events(bool ignore) {
  return on_main([&]() -> Result<void> {
    // Recorded even when there is no GdkWindow to shape yet, so the choice is not lost before the
    // window is realized.
    native_->ignore_cursor = ignore;
    apply_input_shape(native_->window, ignore);
    return Ok{};
  });
}

Result<double> Window::scale_factor() {
  return on_main([&]() -> Result<double> { return double(scale_of(native_->window)); });
}

Result<std::optional<Monitor>> Window::current_monitor() {
  return on_main([&]() -> Result<std::optional<Monitor>> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(native_->window));
    GdkDisplay* display = gdk_display_get_default();
    // Success with an empty value: a window not yet realized, or on no known monitor, is not an
    // error.
    if (!gw || !display) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_info(m));
  });
}

Result<void> Window::start_dragging() {
  return on_main([&]() -> Result<void> {
    // GTK's move drag continues an actual button press, so it needs that press's button, root
    // position and time; without a recorded one there is nothing to continue.
    if (!native_->have_press) return fail(std::string("no mouse button is pressed on the window"));
    gtk_window_begin_move_drag(native_->window, gint(native_->press_button), native_->press_x,
                               native_->press_y, native_->press_time);
    return Ok{};
  });
}

Result<void> Window::reload() {
  return on_main([&]() -> Result<void> {
    webkit_web_view_reload(native_->webview);
    return Ok{};
  });
}

Result<void> Window::on_window_event(std::function<void(Window&, const RunEvent&)> handler) {
  return on_main([&]() -> Result<void> {
    // Appends, so earlier handlers stay registered. The push happens on the main thread, like the
    // other changes to native_ made through on_main.
    native_->event_handlers.push_back(std::move(handler));
    return Ok{};
  });
}

Result<std::string> Window::url() {
  return on_main([&]() -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(native_->webview);
    // WebKit returns null before anything has been loaded, which becomes an empty string.
    return std::string(uri ? uri : "");
  });
}

}  // namespace kestrun::shell
