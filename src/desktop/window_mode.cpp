#include "src/desktop/window_mode.hpp"

#include <gtk/gtk.h>

#include "src/core/log/log.hpp"

namespace kestrun_lib::window_mode {

using kestrun_shell::PageLoad;
using kestrun_shell::RunEvent;

Result<void> create_main_window(kestrun_shell::App& app) {
  const kestrun_shell::WindowConfig* declared = app.config().window("main");
  if (!declared) return fail(std::string("window not found: main"));
  auto file = window_file();
  const bool maximized = read_maximized(file);
  const bool wanted = read_wanted();
  const bool transparent = wanted && !maximized;

  kestrun_shell::WindowConfig cfg = *declared;
  cfg.transparent = transparent;
  cfg.maximized = maximized;
  cfg.on_page_load = &on_main_page_load;
  if (!transparent) cfg.init_scripts.push_back({std::string(kOpaqueScript), true});
  auto window = app.create_window(std::move(cfg));
  if (!window) return fail(window.error());

  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  KLOG_AT(log::Level::info, "kestrun_lib::window_mode",
          "window.main transparent=" + word(transparent) + " wanted=" + word(wanted) +
              " maximized=" + word(maximized));

  if (file) {
    auto tracker = std::make_shared<MaximizedTracker>(*file, maximized);
    (void)(*window)->on_window_event([tracker](kestrun_shell::Window& w, const RunEvent& ev) {
      on_main_window_event(*tracker, w, ev);
    });
  }
  return Ok{};
}

void on_main_page_load(kestrun_shell::Window& window, PageLoad event) {
  if (event != PageLoad::Finished) return;
  std::weak_ptr<kestrun_shell::Window> weak = window.shared_from_this();
  (void)window.app().run_on_main([weak] {
    auto w = weak.lock();
    GtkWindow* gw = w ? w->gtk_window() : nullptr;
    if (!gw) return;
    g_object_ref(gw);
    gtk_widget_set_app_paintable(GTK_WIDGET(gw), TRUE);
    g_object_unref(gw);
  });
}

namespace {

// GDK's state is current when the window events arrive; GtkWindow's own flag
// is only updated after the handlers ran.
std::optional<bool> maximized_now(kestrun_shell::Window& window) {
  GtkWindow* gw = window.gtk_window();
  GdkWindow* gdk = gw ? gtk_widget_get_window(GTK_WIDGET(gw)) : nullptr;
  if (!gdk) {
    auto r = window.is_maximized();
    if (!r) return std::nullopt;
    return *r;
  }
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

}  // namespace

void on_main_window_event(MaximizedTracker& tracker, kestrun_shell::Window& window,
                          const RunEvent& event) {
  if (event.kind != RunEvent::Kind::WindowResized &&
      event.kind != RunEvent::Kind::WindowCloseRequested)
    return;
  auto maximized = maximized_now(window);
  if (!maximized) return;
  if (event.kind == RunEvent::Kind::WindowResized)
    tracker.resized(*maximized);
  else
    tracker.close_requested(*maximized);
}

}  // namespace kestrun_lib::window_mode
