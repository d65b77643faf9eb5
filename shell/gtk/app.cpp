/*
 * Runs a GTK application whose windows each hold one WebKit webview. AppBuilder::build copies the
 * collected settings into an App, and App::run enters the loop. The first activation creates the
 * web context, then sets up the plugins and runs the setup hook; create_window refuses until that
 * context exists. Calls from pages arrive in handle_call, which checks the origin before it picks
 * a plugin or the command handler. The window map is shared between threads under windows_mu_,
 * while GTK objects are reached through main-thread jobs. request_exit destroys the windows and
 * quits the loop, after which run sends Exit and may exec the program again.
 */
#include "shell/gtk/app.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/json/json_text.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "shell/bridge/local_files.hpp"
#include "shell/gtk/internal/bootstrap.hpp"
#include "shell/gtk/internal/glue.hpp"
#include "shell/gtk/internal/native.hpp"
#include "shell/gtk/webkit_tuning.hpp"

namespace kestrun::shell {

using kestrun::fail;
using kestrun::Ok;
using kestrun::Result;

namespace {

// The pixels stay the program's own: the icon is static, so the pixbuf
// borrows them.
void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
  if (!icon.valid()) return;
  // Four bytes a pixel, rows without padding: a 32-pixel icon has rows of 128 bytes. No destroy
  // callback is given, so the bytes must outlive the pixbuf.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                               icon.size * 4, nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  // Drops only our reference; the window holds its own.
  g_object_unref(pixbuf);
}

// The framework's own event plugin: events from a page to windows. Listening
// is kept in the page itself, so listen/unlisten only answer.
class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  // Past the name check each path answers the resolver exactly once and returns true, errors
  // included. False is kept for unknown names, which handle_call then rejects as not found.
  bool handle_command(App& app, std::string_view command, Call&& call) override {
    if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten")
      return false;
    if (command == "listen" || command == "unlisten") {
      call.resolver.resolve(nullptr);
      return true;
    }
    // A raw body carries no JSON object, so it gets the same error as an object without the key.
    if (call.body.is_raw() || !call.body.value().is_object()) {
      call.resolver.reject("command " + std::string(command) + " missing required key event");
      return true;
    }
    const auto& args = call.body.value();
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      call.resolver.reject("command " + std::string(command) + " missing required key event");
      return true;
    }
    // A missing payload becomes JSON null. The contains test is needed because args is const, and
    // operator[] on a const object must not be given an absent key.
    std::string payload = json_text(args.contains("payload") ? args["payload"] : nlohmann::json());
    if (command == "emit") {
      app.emit(event->get<std::string>(), std::move(payload));
    } else {
      auto target = args.find("target");
      if (target == args.end() || !target->is_string()) {
        call.resolver.reject("command emit_to missing required key target");
        return true;
      }
      // As for emit: a page's event that reaches no window is not its error.
      (void)app.emit_to(target->get<std::string>(), event->get<std::string>(), std::move(payload));
    }
    call.resolver.resolve(nullptr);
    return true;
  }
};

}  // namespace

// ---- URLs ----

std::optional<Url> parse_url(std::string_view text) {
  // GLib needs a null-terminated string, which a string_view does not promise.
  std::string s(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return std::nullopt;
  }
  Url u;
  u.text = s;
  if (const char* scheme = g_uri_get_scheme(uri)) {
    // g_ascii_strdown returns a new buffer that we must free. Lowering lets callers compare with
    // plain ==: "HTTPS" becomes "https", while text keeps the spelling it came with.
    char* lower = g_ascii_strdown(scheme, -1);
    u.scheme = lower;
    g_free(lower);
  }
  if (const char* host = g_uri_get_host(uri)) {
    char* lower = g_ascii_strdown(host, -1);
    u.host = lower;
    g_free(lower);
  }
  u.port = g_uri_get_port(uri);
  // GLib hands the path over percent-decoded, as the flags do not ask for the encoded form:
  // "/a%20b" arrives as "/a b".
  if (const char* path = g_uri_get_path(uri)) u.path = path;
  g_uri_unref(uri);
  return u;
}

// The first match wins if a label is declared twice. The pointer leads into the windows vector, so
// it is good only while that vector is unchanged.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// ---- monitors ----

Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  // GDK reports application pixels, so everything below is multiplied by the scale: at scale 2, x
  // 1920 and width 1280 become 3840 and 2560. Widening to int64_t first keeps the product from
  // overflowing int.
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {int64_t(g.x) * s, int64_t(g.y) * s};
  out.size = {int64_t(g.width) * s, int64_t(g.height) * s};
  out.work_area_position = {int64_t(w.x) * s, int64_t(w.y) * s};
  out.work_area_size = {int64_t(w.width) * s, int64_t(w.height) * s};
  out.scale_factor = s;
  return out;
}

std::vector<Monitor> App::monitors() {
  std::vector<Monitor> out;
  // Capturing out by reference works because the call waits for the job. Without a display, or
  // when the job is refused, the list stays empty.
  run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
  });
  return out;
}

std::optional<Monitor> App::primary_monitor() {
  std::optional<Monitor> out;
  run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X servers without RandR primary: the first monitor stands in.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m) out = monitor_info(m);
  });
  return out;
}

std::optional<Monitor> App::monitor_from_point(int64_t x, int64_t y) {
  for (auto& m : monitors()) {
    // The right and bottom edges are exclusive: a monitor 1920 wide at x 0 covers 0 to 1919, and x
    // 1920 belongs to its neighbour. Where monitors overlap, as when mirrored, the first listed
    // wins.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
        y < m.position.y + m.size.height)
      return m;
  }
  return std::nullopt;
}

std::optional<PhysicalPosition> App::cursor_position() {
  std::optional<PhysicalPosition> out;
  run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is in application pixels too, so the monitor under it supplies the
    // factor: (100, 50) at scale 2 becomes (200, 100). With no monitor found the factor is 1.
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    out = PhysicalPosition{int64_t(x) * s, int64_t(y) * s};
  });
  return out;
}

// ---- the glue between GTK signals and the application ----

// The GTK signal handlers are App::Glue, in shell/gtk/glue_*.cpp.

// ---- windows ----

Result<std::shared_ptr<Window>> App::create_window(WindowConfig cfg) {
  // Stays empty when the job never ran, which tells a shutdown apart from a failure the job itself
  // reports.
  std::optional<Result<std::shared_ptr<Window>>> out;
  bool ran = run_on_main_sync([&] {
    if (!web_context_) {
      out.emplace(fail(std::string("windows can be created once the application runs")));
      return;
    }
    if (cfg.label.empty()) {
      out.emplace(fail(std::string("a window needs a label")));
      return;
    }
    {
      // The lock covers only the lookup. It is not recursive, and code called further down, such
      // as a plugin's on_webview_ready, may call get_window.
      std::lock_guard lock(windows_mu_);
      if (windows_.count(cfg.label)) {
        out.emplace(fail("a window labelled " + cfg.label + " already exists"));
        return;
      }
    }
    auto win = std::shared_ptr<Window>(new Window(this, cfg.label));
    Window::Native& n = win->native();
    // The outbox belongs to the window, so a shared_ptr in its wake callback would form a cycle
    // and the window would never be freed.
    std::weak_ptr<Window> weak = win;
    n.outbox = std::make_shared<Outbox>([weak] { dispatch_outbox_wake(weak); });
    n.on_page_load = cfg.on_page_load;
    // Signal handlers receive this bare pointer, which holds no reference, so the Window has to
    // outlive the signals of its widgets.
    Window* raw = win.get();

    GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(gw);
    n.window = w;
    gtk_window_set_title(w, cfg.title.c_str());
    set_window_icon(w, config_.window_icon);
    gtk_window_set_default_size(w, int(std::lround(cfg.width)), int(std::lround(cfg.height)));
    // One limit is enough to set the hint; the absent one is passed as 0.
    if (cfg.min_width || cfg.min_height) {
      GdkGeometry hints{};
      hints.min_width = int(std::lround(cfg.min_width.value_or(0)));
      hints.min_height = int(std::lround(cfg.min_height.value_or(0)));
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A position needs both coordinates and wins over center. With x alone, the window is centred
    // if center is set, else placed by the desktop.
    if (cfg.x && cfg.y)
      gtk_window_move(w, int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
    else if (cfg.center)
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, cfg.decorations);
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_focus_on_map(w, cfg.focus && cfg.focusable);
    gtk_window_set_accept_focus(w, cfg.focusable);
    gtk_window_set_keep_above(w, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, cfg.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, cfg.skip_taskbar);
    if (cfg.maximized) gtk_window_maximize(w);
    // The RGBA visual must be set before the window is realized, and app-paintable keeps the theme
    // from filling the background. The webview gets its own clear colour below; either one left
    // opaque would hide the desktop. On a screen without such a visual the default one stays.
    if (cfg.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(gw);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(gw, rgba);
      gtk_widget_set_app_paintable(gw, TRUE);
    }
    // GTK gives a non-resizable window the size its content requests and ignores the default size,
    // so the size has to be requested.
    if (!cfg.resizable)
      gtk_widget_set_size_request(gw, int(std::lround(cfg.width)), int(std::lround(cfg.height)));

    // The page side: the bridge at document start, then the window's own scripts.
    n.content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no early message is missed. WebKit uses
    // the handler's name as the signal detail, so the part after "::" has to agree with
    // kMessageHandler.
    g_signal_connect(n.content, "script-message-with-reply-received::kestrun",
                     G_CALLBACK(&Glue::on_script_message), raw);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        n.content, kMessageHandler, nullptr);
    // The two null lists mean no filter by address, so a script runs on whatever page the webview
    // loads. The manager keeps its own reference, hence the unref.
    auto add_script = [&](const std::string& src, bool main_only) {
      WebKitUserScript* s = webkit_user_script_new(
          src.c_str(),
          main_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(n.content, s);
      webkit_user_script_unref(s);
    };
    // The bridge goes into the top frame only. An init script with main_frame_only false also runs
    // in subframes, where this bootstrap has not run.
    add_script(bootstrap_script(cfg.label), true);
    for (const auto& s : cfg.init_scripts) add_script(s.source, s.main_frame_only);

    // Under automation the banner window is driven too, as a second window handle.
    bool automated = automation_ && (cfg.label == "main" || cfg.label == "notify");
    WebKitSettings* settings = new_webview_settings();
    // The context, the content manager and the automation flag can be given only at construction,
    // which is why g_object_new is used instead of a plain constructor and setters.
    n.webview = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", n.content,
        "settings", settings, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(settings);
    if (cfg.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(n.webview, &clear);
    }
    gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(n.webview));

    g_signal_connect(n.webview, "decide-policy", G_CALLBACK(&Glue::on_decide_policy), raw);
    g_signal_connect(n.webview, "load-changed", G_CALLBACK(&Glue::on_load_changed), raw);
    g_signal_connect(n.webview, "button-press-event", G_CALLBACK(&Glue::on_button_press), raw);
    g_signal_connect(n.webview, "button-release-event", G_CALLBACK(&Glue::on_button_release), raw);
    g_signal_connect(n.webview, "close", G_CALLBACK(&Glue::on_page_close), raw);
    g_signal_connect(n.webview, "web-process-terminated", G_CALLBACK(&Glue::on_page_gone), raw);
    g_signal_connect(n.webview, "script-dialog", G_CALLBACK(&Glue::on_script_dialog), raw);
    g_signal_connect(gw, "delete-event", G_CALLBACK(&Glue::on_delete), raw);
    g_signal_connect(gw, "destroy", G_CALLBACK(&Glue::on_destroy), raw);
    g_signal_connect(gw, "configure-event", G_CALLBACK(&Glue::on_configure), raw);
    g_signal_connect(gw, "window-state-event", G_CALLBACK(&Glue::on_window_state), raw);
    g_signal_connect(gw, "focus-in-event", G_CALLBACK(&Glue::on_focus_in), raw);
    g_signal_connect(gw, "focus-out-event", G_CALLBACK(&Glue::on_focus_out), raw);
    g_signal_connect(gw, "notify::scale-factor", G_CALLBACK(&Glue::on_scale), raw);
    g_signal_connect(gw, "realize", G_CALLBACK(&Glue::on_realize), raw);
    n.last_scale = std::max(1, gtk_widget_get_scale_factor(gw));

    {
      // Entered before the plugin hooks and the first load, so that get_window and emit_to already
      // find the window by its label. The lock is released again before the plugins run.
      std::lock_guard lock(windows_mu_);
      windows_.emplace(cfg.label, win);
    }
    // From here the window counts as one of the application's, which keeps the loop running for as
    // long as it is open.
    gtk_window_set_application(w, gtk_app_);
    // Must precede the load, so that what a plugin adds to the webview is in place for the first
    // page.
    for (auto& p : plugins_) p->on_webview_ready(*win);
    webkit_web_view_load_uri(n.webview, page_url(cfg.url).c_str());
    // Showing a window does not show its children. The webview is shown even in a hidden window,
    // so a later show of the window alone is enough.
    gtk_widget_show(GTK_WIDGET(n.webview));
    if (cfg.visible) gtk_widget_show(gw);
    out.emplace(win);
  });
  if (!ran || !out) return fail(std::string("the application is shutting down"));
  return std::move(*out);
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  // Returns a copy of the pointers: callers loop without the lock, and a window that closes
  // meanwhile stays a valid object until they are done.
  std::lock_guard lock(windows_mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

void App::window_destroyed(Window& window) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(window.label());
  // Compares the object as well as the label, so a newer window that reuses the label keeps its
  // entry. The erase may drop the last reference, so a caller that goes on using the window must
  // hold one.
  if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
}

// ---- events ----

void App::emit(std::string_view event, std::string payload_json) {
  for (auto& w : windows()) w->emit(event, payload_json);
}

kestrun::Result<void> App::emit_to(std::string_view window_label, std::string_view event,
                                   std::string payload_json) {
  auto w = get_window(window_label);
  if (!w) return fail("no window labelled \"" + std::string(window_label) + "\"");
  w->emit(event, std::move(payload_json));
  return Ok{};
}

void App::dispatch_event(const RunEvent& ev) {
  // Plugins see the event in the order they were added, the built-in event plugin first, and the
  // application's handler sees it last.
  for (auto& p : plugins_) p->on_run_event(*this, ev);
  if (run_event_handler_) run_event_handler_(*this, ev);
}

// ---- calls ----

void App::handle_call(Window&, Call&& call) {
  // Our copy keeps the answer open until we know whether anyone took the call.
  Resolver resolver = call.resolver;
  // Copied because call is moved into the handler, yet the name is still needed for the final
  // error.
  const std::string name = call.name;
  if (!origin_allowed(call.origin)) {
    if (name.starts_with("plugin:")) {
      resolver.reject("Command " + name + " not allowed by ACL");
      return;
    }
    resolver.reject("Command " + name + " not allowed from " +
                    (call.origin.empty() ? std::string("this page") : call.origin));
    return;
  }
  bool handled = false;
  if (name.starts_with("plugin:")) {
    if (plugin_guard_) {
      // Text from the guard refuses the call and becomes the error; an empty optional lets it go
      // on.
      if (auto refusal = plugin_guard_(call)) {
        resolver.reject(*refusal);
        return;
      }
    }
    size_t bar = name.find('|');
    if (bar != std::string::npos) {
      // For "plugin:event|emit_to" the bar is at 12, so substr(7, 5) gives "event" and the rest
      // "emit_to". A name without a bar, or with an unknown plugin, falls through to "not found".
      std::string_view plugin_name = std::string_view(name).substr(7, bar - 7);
      std::string_view command = std::string_view(name).substr(bar + 1);
      for (auto& p : plugins_) {
        if (p->name() == plugin_name) {
          handled = p->handle_command(*this, command, std::move(call));
          break;
        }
      }
    }
  } else if (command_handler_) {
    handled = command_handler_(std::move(call));
  }
  // call may have been moved from by now, even when the handler returned false, so only the copied
  // resolver can answer. A handler that returns true takes over the duty to answer.
  if (!handled) resolver.reject("Command " + name + " not found");
}

// ---- addresses ----

std::string App::page_url(std::string_view page) const {
  // An absolute URL (it has a scheme: "https://…", "about:blank") loads as given.
  size_t colon = page.find(':');
  // A colon counts only if everything before it could be a scheme: "a/b:c" has a slash first and
  // so is treated as a page, not as an absolute URL.
  if (colon != std::string_view::npos && colon > 0 && g_ascii_isalpha(page[0]) &&
      page.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
          std::string_view::npos)
    return std::string(page);
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  // Leading slashes are gone by now, so "/index.html" and "index.html" give the same address, and
  // exactly one slash is added where the base lacks it.
  if (config_.dev_url) {
    std::string base = *config_.dev_url;
    if (!base.ends_with('/')) base += '/';
    return base + std::string(page);
  }
  return std::string(kAppOrigin) + "/" + std::string(page);
}

bool App::origin_allowed(std::string_view origin) const {
  // The member hides the free function of the same name, so the call must be qualified.
  // dev_origin_ is empty unless a development address is configured.
  return kestrun::shell::origin_allowed(origin, dev_origin_);
}

const std::string* App::csp_for(std::string_view page_path) const {
  // build makes entries only for assets ending in ".html"; any other path gives null. The pointer
  // leads into the map, which is not changed here after build.
  auto it = csp_by_page_.find(page_path);
  return it == csp_by_page_.end() ? nullptr : &it->second;
}

// ---- life cycle ----

App::~App() {
  if (web_context_) g_object_unref(web_context_);
  if (gtk_app_) g_object_unref(gtk_app_);
}

void App::on_activate() {
  if (activated_) {
    // A later activation (a second start without a handler): bring a window up.
    if (auto w = get_window("main")) (void)w->set_focus();
    return;
  }
  activated_ = true;
  // Keeps the use count above zero while the hooks run, so that opening and closing a window in
  // one of them cannot end the loop half-way. After the release the open windows keep it running,
  // and each return below must release once.
  g_application_hold(G_APPLICATION(gtk_app_));

  // create_window takes a non-null context as its sign to go ahead. The schemes are registered
  // before the hooks run, so windows opened there can load from them.
  web_context_ = new_web_context();
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                         &Glue::on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure, so that pages served this way count as a secure context; CORS-enabled, so that
  // requests from other origins are judged by CORS headers instead of being refused for the
  // scheme. The names here must match kAppScheme and kAssetScheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestrun");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrun");
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(),
                                         &Glue::on_asset_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Glue::on_automation_started),
                     this);
  }
  g_signal_connect(gtk_app_, "window-removed", G_CALLBACK(&Glue::on_window_removed), this);
  // Ending the session or Ctrl+C runs the same exit handling as exit(0), so
  // the exit handlers can stop child processes.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs the callback from the main loop, not inside the signal handler, so it may use GTK.
    // The source stays installed: a second Ctrl+C lands in request_exit again, which returns at
    // once.
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  for (auto& p : plugins_) p->setup(*this);
  if (setup_) {
    auto r = setup_(*this);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      // Set here as well because request_exit ignores its code when an exit is already under way.
      // Ready is not sent after a failed setup.
      exit_code_ = 1;
      request_exit(1);
      g_application_release(G_APPLICATION(gtk_app_));
      return;
    }
  }
  dispatch_event(RunEvent{RunEvent::Kind::Ready});
  g_application_release(G_APPLICATION(gtk_app_));
}

void App::request_exit(std::optional<int> code) {
  if (exiting_) return;
  // Set before anything is dispatched, so a handler or a window's destruction that asks for an
  // exit again returns at once. The first request's code stands.
  exiting_ = true;
  if (code) exit_code_ = *code;
  RunEvent ev{RunEvent::Kind::ExitRequested};
  ev.exit_code = code;
  dispatch_event(ev);
  // Loops over a copy, since destroying a window can remove its entry from windows_.
  for (auto& w : windows()) {
    if (GtkWindow* gw = w->gtk_window()) gtk_widget_destroy(GTK_WIDGET(gw));
  }
  g_application_quit(G_APPLICATION(gtk_app_));
}

void App::exit(int code) {
  // Carried to the main thread because request_exit destroys widgets and changes exiting_ and
  // exit_code_ without a lock.
  run_on_main([this, code] { request_exit(code); });
}

void App::restart() {
  // Set before the exit is asked for, as run reads it once the loop has ended.
  restart_ = true;
  exit(0);
}

int App::run(int argc, char** argv) {
  // Kept in full for a restart, since GApplication may be shown only the program name: with three
  // arguments and no second-instance handler, gargc is 1.
  argv_.assign(argv, argv + argc);
  // Our own switches are the program's business; GApplication only sees them
  // when it must forward them to a running instance.
  int gargc = second_instance_ ? argc : std::min(argc, 1);
  int status = g_application_run(G_APPLICATION(gtk_app_), gargc, argv);
  // Must come before Exit is sent: an exit handler that joins a worker waiting for a main-thread
  // job would otherwise wait for a loop that no longer runs.
  main_.close();
  // A code chosen by the application wins: status 3 with code 0 gives 3, but code 1 stays 1.
  if (status != 0 && exit_code_ == 0) exit_code_ = status;
  dispatch_event(RunEvent{RunEvent::Kind::Exit});
  if (restart_) {
    // An AppImage's executable lies in a temporary mount, so the image file itself is started
    // again. An empty variable counts as unset.
    const char* appimage = std::getenv("APPIMAGE");
    std::string target = appimage && *appimage ? appimage : exe_path_;
    // Holds bare pointers into arg0 and argv_, so neither may change before execve. The list must
    // end with a null pointer, as must envp.
    std::vector<char*> args;
    std::string arg0 = target;
    args.push_back(arg0.data());
    for (size_t i = 1; i < argv_.size(); ++i) args.push_back(argv_[i].data());
    args.push_back(nullptr);
    // The new run gets the environment every child gets: without the
    // AppImage launcher's variables and the entries under this run's mount,
    // which its own launcher sets afresh. Inherited, they would pile up with
    // each restart and reach the new run's children.
    std::vector<std::string> environment = kestrun::child_environment(kestrun::child_env());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Returns only on failure; the process then ends with the usual exit code.
    execve(target.c_str(), args.data(), envp.data());
    std::fprintf(stderr, "restart: cannot start %s: %s\n", target.c_str(), std::strerror(errno));
  }
  return exit_code_;
}

// ---- builder ----

AppBuilder& AppBuilder::config(AppConfig config) {
  config_ = std::move(config);
  return *this;
}
AppBuilder& AppBuilder::assets(const AssetTable& table) {
  assets_ = &table;
  return *this;
}
AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_run_event(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::plugin_guard(PluginGuard guard) {
  plugin_guard_ = std::move(guard);
  return *this;
}
AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::automation(bool enabled) {
  automation_ = enabled;
  return *this;
}

Result<std::shared_ptr<App>> AppBuilder::build() {
  // Checked first because gtk_application_new must not be given an invalid identifier.
  if (!g_application_id_is_valid(config_.identifier.c_str()))
    return fail("invalid application identifier: " + config_.identifier);
  // The constructor is private to App and its friends, so make_shared cannot reach it.
  auto app = std::shared_ptr<App>(new App());
  app->config_ = config_;
  app->assets_ = assets_;
  // Goes in first, so handle_call, which stops at the first matching name, always gives "event" to
  // the built-in plugin.
  app->plugins_.push_back(std::make_shared<EventPlugin>());
  for (auto& p : plugins_) app->plugins_.push_back(p);
  for (auto& s : states_) s(app->states_);
  app->command_handler_ = command_handler_;
  app->setup_ = setup_;
  app->run_event_handler_ = run_event_handler_;
  app->plugin_guard_ = plugin_guard_;
  app->second_instance_ = second_instance_;
  app->automation_ = automation_;
  if (config_.dev_url) {
    app->dev_origin_ = origin_of(*config_.dev_url);
    if (app->dev_origin_.empty()) return fail("invalid development address: " + *config_.dev_url);
  }
  // The policy of every page, built once.
  if (assets_) {
    // Computed here so that csp_for is a plain lookup. Each page's policy combines the common one
    // with the hashes recorded for that page.
    for (const AssetEntry& e : assets_->list()) {
      if (!e.path.ends_with(".html")) continue;
      app->csp_by_page_.emplace(std::string(e.path),
                                csp_with_hashes(config_.csp, assets_->page_hashes(e.path)));
    }
  }
  char exe[4096];
  // readlink adds no terminator, so the returned length sets the string's end. The path is read at
  // start because Linux marks the link as deleted once the file is replaced, which would spoil a
  // later restart.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) app->exe_path_.assign(exe, size_t(len));

  // Handling the command line keeps one instance per identifier and forwards later starts to it;
  // NON_UNIQUE lets each start run by itself.
  GApplicationFlags flags =
      second_instance_ ? G_APPLICATION_HANDLES_COMMAND_LINE : G_APPLICATION_NON_UNIQUE;
  app->gtk_app_ = gtk_application_new(config_.identifier.c_str(), flags);
  // The signals carry a bare App pointer; the App owns this gtk_app_ reference and drops it in its
  // destructor.
  g_signal_connect(app->gtk_app_, "activate", G_CALLBACK(&App::Glue::on_activate), app.get());
  g_signal_connect(app->gtk_app_, "command-line", G_CALLBACK(&App::Glue::on_command_line),
                   app.get());
  return app;
}

}  // namespace kestrun::shell
