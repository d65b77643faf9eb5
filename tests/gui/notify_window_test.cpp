// The banner window for real under Xvfb: a push builds it hidden, a layout
// report shows it 532 x 120 at the top centre without taking focus, and the
// popup timer hides it at the first tick after 8 seconds unless the page
// reports again. The timer's clock is moved by hand. The banner and the main
// window both carry the program's icon.
#include <gtk/gtk.h>
#include "gui_app.hpp"
#include "gui_check.hpp"

#include <cstdio>
#include <cstring>
#include <thread>

#include "shell/gtk/app.hpp"
#include "src/desktop/notify_windows.hpp"
#include "src/desktop/startup.hpp"
#include "src/notify/banner.hpp"
#include "src/notify/centre.hpp"
#include "support/notify_fakes.hpp"

using namespace kestrun::shell;
namespace notify = kestrun::notify;

namespace {

using kestrun_gui_test::failures;

struct Seen {
  bool exists = false;
  bool visible = false;
  bool accepts_focus = true;
  int x = -1, y = -1, width = 0, height = 0;
};

// What the X server shows of the "notify" window (from a worker thread).
Seen look(App& app) {
  Seen s;
  auto w = app.get_window("notify");
  if (!w) return s;
  app.run_on_main_sync([&] {
    GtkWindow* gtk = w->gtk_window();
    if (!gtk) return;
    s.exists = true;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(gtk));
    s.accepts_focus = gtk_window_get_accept_focus(gtk);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk)); gdk && s.visible) {
      gdk_window_get_origin(gdk, &s.x, &s.y);
      s.width = gdk_window_get_width(gdk);
      s.height = gdk_window_get_height(gdk);
    }
  });
  return s;
}

// Whether the window's icon is `icon`, pixel for pixel (from a worker thread).
bool carries_icon(App& app, const char* label, const WindowIcon& icon) {
  auto w = app.get_window(label);
  if (!w || !icon.valid()) return false;
  bool same = false;
  app.run_on_main_sync([&] {
    GtkWindow* gtk = w->gtk_window();
    GdkPixbuf* pixbuf = gtk ? gtk_window_get_icon(gtk) : nullptr;
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != icon.size ||
        gdk_pixbuf_get_height(pixbuf) != icon.size || gdk_pixbuf_get_n_channels(pixbuf) != 4 ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
      return;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const std::size_t row = std::size_t(icon.size) * 4;
    same = true;
    for (int y = 0; y < icon.size && same; ++y)
      same = std::memcmp(pixels + std::size_t(y) * stride, icon.rgba.data() + y * row, row) == 0;
  });
  return same;
}

// Waits for the X server to catch up with a request (30 s at most).
template <class F>
bool settle(App& app, F ok) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    if (ok(look(app))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok(look(app));
}

void scenario(App& app, notify::NotifyState& state, kestrun_test::ManualClock& clock) {
  const WindowIcon icon = app.config().window_icon;
  CHECK(carries_icon(app, "main", icon));
  // An event reaches an existing window; one for a missing window says so.
  CHECK(app.emit_to("main", "kestrun-test", "null").has_value());
  auto missing = app.emit_to("notify", "kestrun-test", "null");
  CHECK(!missing.has_value() && missing.error() == R"(no window labelled "notify")");
  auto pushed = notify::notify_push(state, app, {{"id", "a"}, {"title", "Olá"}}, nullptr, {});
  CHECK(pushed.has_value());
  CHECK(carries_icon(app, "notify", icon));
  Seen built = look(app);
  CHECK(built.exists);
  CHECK(!built.visible);
  CHECK(!built.accepts_focus);

  auto laid_out = notify::notify_layout(state, 120);
  if (!laid_out) std::fprintf(stderr, "layout: %s\n", laid_out.error().message.c_str());
  CHECK(laid_out.has_value());
  CHECK(settle(app, [](const Seen& s) {
    return s.visible && s.width == 532 && s.height == 120 && s.x == 694 && s.y == 0;
  }));
  Seen shown = look(app);
  std::fprintf(stderr, "shown %dx%d+%d+%d\n", shown.width, shown.height, shown.x, shown.y);
  CHECK(!shown.accepts_focus);

  for (int second = 1; second <= 8; ++second) {
    CHECK(clock.tick());
    CHECK(look(app).visible);
  }
  CHECK(clock.tick());
  CHECK(!look(app).visible);

  // Reports every 2 seconds keep it up.
  CHECK(notify::notify_layout(state, 120).has_value());
  for (int second = 1; second <= 30; ++second) {
    CHECK(clock.tick());
    if (second % 2 == 0) CHECK(notify::notify_layout(state, 120).has_value());
  }
  CHECK(look(app).visible);

  // Keyboard focus only between a focus(true) and a focus(false).
  CHECK(notify::notify_focus(state, true).has_value());
  CHECK(look(app).accepts_focus);
  CHECK(notify::notify_focus(state, false).has_value());
  CHECK(!look(app).accepts_focus);

  CHECK(notify::notify_layout(state, 0).has_value());
  CHECK(!look(app).visible);
}

}  // namespace

int main(int argc, char** argv) {
  AppConfig config;
  config.version = "0.0.1";
  // The program's own icon, as its configuration carries it.
  config.window_icon = kestrun::desktop::app_config().window_icon;
  auto clock = std::make_shared<kestrun_test::ManualClock>();
  auto state = std::make_shared<notify::NotifyState>(clock);
  std::thread worker;
  auto application = kestrun_gui_test::built_app(
      AppBuilder()
          .config(config)
          .assets(embedded_assets())
          .command_handler([](Call&&) { return false; })
          .setup([&](App& app) -> kestrun::Result<void> {
            // The main window keeps the application running, as it does
            // in the program.
            WindowConfig main_window;
            main_window.label = "main";
            main_window.url = "index.html";
            main_window.width = 640;
            main_window.height = 480;
            if (auto w = app.create_window(main_window); !w) return kestrun::fail(w.error());
            state->attach(
                {std::make_shared<kestrun::desktop::ShellNotifyWindows>(app.shared_from_this()),
                 nullptr});
            kestrun_gui_test::exit_after(app, 90);
            worker = std::thread([&app, &state, &clock] {
              scenario(app, *state, *clock);
              app.exit(failures ? 1 : 0);
            });
            return kestrun::Ok{};
          })
          .build());
  if (!application) return 1;
  int code = application->run(argc, argv);
  if (worker.joinable()) worker.join();
  std::fprintf(stderr, "%s\n", failures ? "notify window: FAILED" : "notify window: ok");
  return code == 0 && failures == 0 ? 0 : 1;
}
