/*
 * Carries out the notification code's window requests on the shell's application. The notification
 * window is looked up by label and built on first need, hidden and click-through; showing it makes
 * it take the cursor, and hiding it reverses that. The application is held weakly and locked on
 * each call, so calls made after it has ended return an error, an empty value or nothing.
 */
#include "src/desktop/notify_windows.hpp"

#include <gtk/gtk.h>

namespace kestrun::desktop {

using kestrun::shell::App;
using kestrun::shell::Window;

namespace {

constexpr const char* kLabel = "notify";
constexpr const char* kNoApplication = "a aplicação já terminou";

std::optional<WorkArea> work_area(const std::optional<kestrun::shell::Monitor>& monitor) {
  if (!monitor) return std::nullopt;
  // Position and size are copied unscaled, with the scale factor passed beside them.
  return WorkArea{monitor->work_area_position.x, monitor->work_area_position.y,
                  monitor->work_area_size.width, monitor->work_area_size.height,
                  monitor->scale_factor};
}

// Click-through, then hidden; failures are ignored.
void hide(Window& window) {
  (void)window.set_ignore_cursor_events(true);
  (void)window.hide();
}

}  // namespace

// Starts invisible and unable to take focus. The size is only a starting value, as
// show_notify_window sets the real one from its placement.
kestrun::shell::WindowConfig notify_window_config() {
  kestrun::shell::WindowConfig c;
  c.label = kLabel;
  c.url = "notify.html";
  c.title = "Kestrun — notificações";
  c.width = 532;
  c.height = 10;
  c.resizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focus = false;
  c.focusable = false;
  c.skip_taskbar = true;
  return c;
}

// Returns the existing window or builds it, so callers need no separate creation step. Only a
// newly built window is hidden here; an existing one keeps its current state.
Result<std::shared_ptr<Window>> ShellNotifyWindows::window() {
  auto app = app_.lock();
  if (!app) return fail(kNoApplication);
  if (auto existing = app->get_window(kLabel)) return existing;
  auto built = app->create_window(notify_window_config());
  if (!built) {
    // Two calls may build it at once; the one that lost uses the other's.
    if (auto existing = app->get_window(kLabel)) return existing;
    return fail(built.error());
  }
  hide(**built);
  return *built;
}

Result<void> ShellNotifyWindows::open_notify_window() {
  auto w = window();
  if (!w) return fail(w.error());
  return Ok{};
}

void ShellNotifyWindows::hide_notify_window() {
  auto app = app_.lock();
  if (!app) return;
  // Looks the window up directly instead of through window(), so hiding never creates one.
  if (auto w = app->get_window(kLabel)) hide(*w);
}

Result<void> ShellNotifyWindows::show_notify_window(const Placement& placement) {
  auto w = window();
  if (!w) return fail(w.error());
  Window& win = **w;
  // Size and position are set before show so that the window appears in its place. The first
  // failing step ends the call, and the steps before it stay applied.
  if (auto r = win.set_ignore_cursor_events(false); !r) return r;
  if (auto r = win.set_size({placement.width, placement.height}); !r) return r;
  if (auto r = win.set_position({placement.x, placement.y}); !r) return r;
  return win.show();
}

Result<void> ShellNotifyWindows::set_notify_focus(bool focus) {
  auto w = window();
  if (!w) return fail(w.error());
  // The window is built unfocusable, so this must come before set_focus. Passing false only
  // withdraws the ability to take focus and gives focus to no other window.
  if (auto r = (*w)->set_focusable(focus); !r) return r;
  if (focus) return (*w)->set_focus();
  return Ok{};
}

void ShellNotifyWindows::focus_main_window() {
  auto app = app_.lock();
  if (!app) return;
  auto main = app->get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void ShellNotifyWindows::set_main_startup_id(const std::string& token) {
  auto app = app_.lock();
  if (!app) return;
  auto main = app->get_window("main");
  if (!main) return;
  // GTK may only be used on the main thread. The lambda captures the token and window by
  // reference, so it must finish before this function returns.
  app->run_on_main_sync([&] {
    if (GtkWindow* gtk = main->gtk_window()) gtk_window_set_startup_id(gtk, token.c_str());
  });
}

std::optional<Point> ShellNotifyWindows::cursor_position() {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  auto p = app->cursor_position();
  if (!p) return std::nullopt;
  return Point{p->x, p->y};
}

std::optional<WorkArea> ShellNotifyWindows::monitor_at(Point point) {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  // A point for which no monitor is found gives nullopt through work_area.
  return work_area(app->monitor_from_point(point.x, point.y));
}

std::optional<WorkArea> ShellNotifyWindows::main_window_monitor() {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  auto main = app->get_window("main");
  if (!main) return std::nullopt;
  auto monitor = main->current_monitor();
  if (!monitor) return std::nullopt;
  return work_area(*monitor);
}

std::optional<WorkArea> ShellNotifyWindows::primary_monitor() {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  return work_area(app->primary_monitor());
}

}  // namespace kestrun::desktop
