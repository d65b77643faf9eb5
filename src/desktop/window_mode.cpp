/*
 * Opens the main window in the look its stored settings call for and keeps its maximized state
 * recorded. Both settings are read before the window is built, because they shape its
 * configuration. Afterwards a page-load hook adjusts the GTK window, and resize and close events
 * feed one tracker.
 */
#include "src/desktop/window_mode.hpp"

#include <gtk/gtk.h>

#include "core/log/log.hpp"

namespace kestrun::desktop::window_mode {

using kestrun::shell::PageLoad;
using kestrun::shell::RunEvent;

Result<void> create_main_window(kestrun::shell::App& app) {
  const kestrun::shell::WindowConfig* declared = app.config().window("main");
  if (!declared) return fail(std::string("window not found: main"));
  auto file = documents::window_mode::window_file();
  const bool maximized = documents::window_mode::read_maximized(file);
  const bool wanted = documents::window_mode::read_wanted();
  // A maximized start is opaque whatever the user prefers: wanted=true with maximized=true gives
  // false, and the opaque script is added below.
  const bool transparent = wanted && !maximized;

  // Works on a copy, so the declaration in the application's configuration keeps its own values.
  kestrun::shell::WindowConfig cfg = *declared;
  cfg.transparent = transparent;
  cfg.maximized = maximized;
  cfg.on_page_load = &on_main_page_load;
  if (!transparent)
    cfg.init_scripts.push_back({std::string(documents::window_mode::kOpaqueScript), true});
  auto window = app.create_window(std::move(cfg));
  if (!window) return fail(window.error());

  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  KLOG_AT(log::Level::info, "kestrun_lib::window_mode",
          "window.main transparent=" + word(transparent) + " wanted=" + word(wanted) +
              " maximized=" + word(maximized));

  // Without a file path the window still opens, but nothing records its state. The handler's
  // capture owns the tracker, which therefore lives as long as the handler.
  if (file) {
    auto tracker = std::make_shared<documents::window_mode::MaximizedTracker>(*file, maximized);
    (void)(*window)->on_window_event([tracker](kestrun::shell::Window& w, const RunEvent& ev) {
      on_main_window_event(*tracker, w, ev);
    });
  }
  return Ok{};
}

void on_main_page_load(kestrun::shell::Window& window, PageLoad event) {
  if (event != PageLoad::Finished) return;
  std::weak_ptr<kestrun::shell::Window> weak = window.shared_from_this();
  (void)window.app().run_on_main([weak] {
    auto w = weak.lock();
    GtkWindow* gw = w ? w->gtk_window() : nullptr;
    if (!gw) return;
    g_object_ref(gw);
    // App-paintable tells GTK to leave the window background to the application instead of drawing
    // the theme's.
    gtk_widget_set_app_paintable(GTK_WIDGET(gw), TRUE);
    g_object_unref(gw);
  });
}

namespace {

// GDK's state is current when the window events arrive; GtkWindow's own flag
// is only updated after the handlers ran.
std::optional<bool> maximized_now(kestrun::shell::Window& window) {
  GtkWindow* gw = window.gtk_window();
  GdkWindow* gdk = gw ? gtk_widget_get_window(GTK_WIDGET(gw)) : nullptr;
  // Before the widget is realized there is no GDK window, so the shell's answer is used; if that
  // fails too, the state is unknown.
  if (!gdk) {
    auto r = window.is_maximized();
    if (!r) return std::nullopt;
    return *r;
  }
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

}  // namespace

void on_main_window_event(documents::window_mode::MaximizedTracker& tracker,
                          kestrun::shell::Window& window, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::WindowResized &&
      event.kind != RunEvent::Kind::WindowCloseRequested)
    return;
  auto maximized = maximized_now(window);
  // An unknown state is dropped, so the tracker never receives a guess.
  if (!maximized) return;
  if (event.kind == RunEvent::Kind::WindowResized)
    tracker.resized(*maximized);
  else
    tracker.close_requested(*maximized);
}

}  // namespace kestrun::desktop::window_mode
