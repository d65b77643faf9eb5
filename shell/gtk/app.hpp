// The application shell over GTK 3 + WebKitGTK 4.1: one GtkApplication
// ("dev.kestrun.desktop"), its windows with one webview each, the embedded
// interface served as kestrun://localhost/…, the command bridge, events and
// IPC channels into the pages, plugins and run events.
//
// Threads: App and Window methods may be called from any thread unless they
// say "main thread only"; GTK work is carried to the main thread, and a
// worker waits for it. So a worker must not hold a lock that main-thread code
// (handlers, plugins, commands answered inline) may take while it calls them.
// Once the loop has ended they fail at once instead of waiting.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/bridge/assets.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/file_scope.hpp"
#include "shell/bridge/origin.hpp"
#include "shell/bridge/state_registry.hpp"
#include "shell/bridge/window_icon.hpp"
#include "shell/gtk/internal/main_thread.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kestrun::shell {

class App;
class Window;

struct PhysicalSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A monitor; every coordinate in physical pixels.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;  // the area not covered by panels
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

enum class PageLoad { Started, Finished };

// How a window is built. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  // A page of the embedded interface ("index.html", "notify.html") or an
  // absolute URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // logical position; centred or left to the desktop when absent
  bool center = false;
  bool decorations = true;
  bool transparent = false;  // the window and its webview
  bool visible = true;
  bool resizable = true;
  bool focus = true;      // takes focus when shown
  bool focusable = true;  // can take focus at all
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool maximized = false;
  std::vector<InitScript> init_scripts;  // run at document start, before the page's own
  std::function<void(Window&, PageLoad)> on_page_load;  // main thread
};

// The security and addressing part of the start-up context.
struct AppConfig {
  std::string product_name = "Kestrun";
  std::string version;
  std::string identifier = "dev.kestrun.desktop";
  std::vector<WindowConfig> windows;  // declared windows; the setup hook opens them
  std::string csp;                    // sent, with the script hashes, on every HTML page
  // Development builds load pages from here instead of the embedded files; its
  // origin may then call commands too.
  std::optional<std::string> dev_url;
  // Local files pages may load as asset://localhost/<percent-encoded path>
  // (localFileUrl in the page); nothing when empty.
  FileScope asset_scope;
  // Set on every window the application opens; none when invalid.
  WindowIcon window_icon;

  const WindowConfig* window(std::string_view label) const;
};

struct RunEvent {
  enum class Kind {
    Ready,          // the loop runs and the setup hook has returned
    ExitRequested,  // exit() was called or the last window closed; never refused
    Exit,           // the loop has ended; the last event
    WindowResized,
    WindowMoved,
    WindowCloseRequested,  // the close goes ahead
    WindowDestroyed,
    WindowFocused,
    WindowScaleFactorChanged,
  };
  RunEvent(Kind k = Kind::Ready) : kind(k) {}
  Kind kind;
  std::string label;          // window events: the window's label
  PhysicalSize size;          // WindowResized (inner size)
  PhysicalPosition position;  // WindowMoved (outer position)
  bool focused = false;       // WindowFocused
  double scale_factor = 1;    // WindowScaleFactorChanged
  std::optional<int>
      exit_code;  // ExitRequested: the code given to exit(), none when the last window closed
};

// A parsed URL as the navigation check sees it (scheme and host lower case).
struct Url {
  std::string text;
  std::string scheme;
  std::string host;  // empty when the URL has none
  int port = -1;     // -1 when absent
  std::string path;
};

// How a navigation came about, for plugins that take some over.
struct NavigationRequest {
  bool new_window = false;    // meant for a new window (a link's target "_blank")
  unsigned mouse_button = 0;  // a link click's button (1 = primary); 0 for anything else
  bool ctrl = false, shift = false, alt = false, meta = false;
};

// A plugin: commands "plugin:<name>|<command>", a per-webview hook, a
// navigation check and the run events.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Once, on the main thread, before the setup hook.
  virtual void setup(App&) {}
  // Once per new webview, on the main thread, before its first page loads.
  virtual void on_webview_ready(Window&) {}
  // Before any frame of a webview navigates (main thread). False cancels it.
  virtual bool allow_navigation(const Window&, const Url&) { return true; }
  // Before that check, and for links meant for a new window (which never get
  // one): true when the plugin dealt with the address itself, so the webview
  // does not follow it.
  virtual bool take_navigation(Window&, const Url&, const NavigationRequest&) { return false; }
  // A command addressed to this plugin (main thread; answer from any thread).
  // False when the plugin has no such command ("Command {} not found").
  virtual bool handle_command(App&, std::string_view command, Call&& call) {
    (void)command;
    (void)call;
    return false;
  }
  virtual void on_run_event(App&, const RunEvent&) {}
};

using CommandHandler = std::function<bool(Call&&)>;
using SetupHook = std::function<kestrun::Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
// Called for every plugin command before the plugin runs; an error text
// refuses the call with it.
using PluginGuard = std::function<std::optional<std::string>(const Call&)>;
// A later start of the program handed over its arguments and working folder.
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }
  bool destroyed() const { return destroyed_.load(); }

  // Events and channels for this window's page (any thread).
  void emit(std::string_view event, std::string payload_json);
  // Runs a script in the page (main frame), result ignored.
  kestrun::Result<void> eval(std::string script);

  kestrun::Result<void> show();
  kestrun::Result<void> hide();
  kestrun::Result<void> close();  // decided: CloseRequested, then destroyed; the page is not asked
  kestrun::Result<void> destroy();  // at once
  kestrun::Result<void> minimize();
  kestrun::Result<void> unminimize();
  kestrun::Result<void> maximize();
  kestrun::Result<void> unmaximize();
  kestrun::Result<void> toggle_maximize();
  kestrun::Result<bool> is_maximized();
  kestrun::Result<bool> is_minimized();
  kestrun::Result<bool> is_visible();
  kestrun::Result<bool> is_focused();
  kestrun::Result<void> set_focus();
  kestrun::Result<void> set_focusable(bool focusable);
  kestrun::Result<void> set_always_on_top(bool on_top);
  kestrun::Result<void> set_skip_taskbar(bool skip);
  kestrun::Result<void> set_title(std::string title);
  kestrun::Result<void> set_size(PhysicalSize size);  // inner size
  kestrun::Result<PhysicalSize> inner_size();
  kestrun::Result<void> set_position(PhysicalPosition position);  // outer position
  kestrun::Result<PhysicalPosition> outer_position();
  kestrun::Result<void> set_ignore_cursor_events(bool ignore);
  kestrun::Result<double> scale_factor();
  kestrun::Result<std::optional<Monitor>> current_monitor();
  // Moves the window with the mouse, from the last button press on its page.
  kestrun::Result<void> start_dragging();
  kestrun::Result<void> reload();
  kestrun::Result<std::string> url();
  // Adds a handler of this window's events (Resized, Moved, CloseRequested,
  // Destroyed, Focused, ScaleFactorChanged); it runs on the main thread before
  // the application's run-event handler sees the same event.
  kestrun::Result<void> on_window_event(std::function<void(Window&, const RunEvent&)> handler);

  // Main thread only; null once destroyed.
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;

  struct Native;  // the GTK side, defined inside the shell
  Native& native() const { return *native_; }

 private:
  friend class App;
  Window(App* app, std::string label);
  template <class F>
  auto on_main(F&& f) -> decltype(f());

  App* app_;
  std::string label_;
  std::atomic<bool> destroyed_{false};
  std::unique_ptr<Native> native_;  // touched on the main thread only
};

class AppBuilder;

class App : public EventSink, public std::enable_shared_from_this<App> {
 public:
  ~App() override;

  // Runs the event loop; returns the exit code. Call once, on the thread that
  // built the application. When restart() was asked for, this execs the
  // program again (its AppImage when APPIMAGE names one) instead of
  // returning, with the environment cleaned as for every child.
  int run(int argc, char** argv);

  const AppConfig& config() const { return config_; }
  const AssetTable& assets() const { return *assets_; }

  // Managed state.
  StateRegistry& states() { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  template <class T>
  T& state() const {
    return states_.state<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_state<T>();
  }

  // Windows. create_window builds from a record (any thread); it fails when a
  // window with that label exists.
  kestrun::Result<std::shared_ptr<Window>> create_window(WindowConfig config);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // EventSink: to every window, or to the one labelled window_label.
  void emit(std::string_view event, std::string payload_json) override;
  kestrun::Result<void> emit_to(std::string_view window_label, std::string_view event,
                                std::string payload_json) override;

  // Main-thread jobs (see MainQueue).
  bool run_on_main(std::function<void()> fn) { return main_.post(std::move(fn)); }
  bool run_on_main_sync(const std::function<void()>& fn) { return main_.run_sync(fn); }
  bool is_main_thread() const { return main_.is_main_thread(); }

  // Ends the loop with this code (ExitRequested, windows destroyed, Exit).
  void exit(int code);
  // exit(0), then start the program again: $APPIMAGE when set, else the
  // executable this process started from, with the same arguments.
  void restart();

  // Displays (physical pixels).
  std::vector<Monitor> monitors();
  std::optional<Monitor> primary_monitor();
  std::optional<Monitor> monitor_from_point(int64_t x, int64_t y);
  std::optional<PhysicalPosition> cursor_position();

  // The URL a page of the embedded interface (or an absolute URL) loads from.
  std::string page_url(std::string_view page) const;
  // Whether a page at this origin may call commands.
  bool origin_allowed(std::string_view origin) const;
  // The policy header of one HTML page (built once at start).
  const std::string* csp_for(std::string_view page_path) const;

  // Main thread only.
  GtkApplication* gtk_app() const { return gtk_app_; }
  WebKitWebContext* web_context() const { return web_context_; }

  struct Glue;  // the GTK signal handlers, inside the shell

 private:
  friend class AppBuilder;
  friend class Window;
  App() = default;

  void dispatch_event(const RunEvent& ev);
  void on_activate();
  void handle_call(Window& window, Call&& call);
  void window_destroyed(Window& window);
  void request_exit(std::optional<int> code);

  AppConfig config_;
  const AssetTable* assets_ = nullptr;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  SetupHook setup_;
  RunEventHandler run_event_handler_;
  PluginGuard plugin_guard_;
  SecondInstanceHandler second_instance_;
  bool automation_ = false;
  StateRegistry states_;
  MainQueue main_;
  std::map<std::string, std::string, std::less<>> csp_by_page_;
  std::string dev_origin_;

  mutable std::mutex windows_mu_;  // guards windows_ only; never held while calling out
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool activated_ = false;
  bool exiting_ = false;
  std::atomic<bool> restart_{false};
  int exit_code_ = 0;
  std::string exe_path_;
  std::vector<std::string> argv_;
};

class AppBuilder {
 public:
  AppBuilder& config(AppConfig config);
  // The embedded interface (normally embedded_assets()); must outlive the app.
  AppBuilder& assets(const AssetTable& table);
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  // Managed state, keyed by type; a second value of the same type is refused.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](StateRegistry& r) { r.manage<T>(value); });
    return *this;
  }
  // The handler of every command not addressed to a plugin; false means the
  // name is unknown and the bridge rejects "Command {name} not found".
  AppBuilder& command_handler(CommandHandler handler);
  // Called once on the main thread when the loop is ready; an error ends the
  // program with "Failed to setup app: " and the error.
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_run_event(RunEventHandler handler);
  AppBuilder& plugin_guard(PluginGuard guard);
  // Makes the application single-instance: a later start hands over to the
  // running one (through the session bus) and ends.
  AppBuilder& single_instance(SecondInstanceHandler handler);
  // Lets WebKit's WebDriver drive the "main" webview (the --automation switch).
  AppBuilder& automation(bool enabled);

  // Call on the thread that will run the loop.
  kestrun::Result<std::shared_ptr<App>> build();

 private:
  AppConfig config_;
  const AssetTable* assets_ = nullptr;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::vector<std::function<void(StateRegistry&)>> states_;
  CommandHandler command_handler_;
  SetupHook setup_;
  RunEventHandler run_event_handler_;
  PluginGuard plugin_guard_;
  SecondInstanceHandler second_instance_;
  bool automation_ = false;
};

// Parses a URL the way the navigation check sees it; nullopt when it is not one.
std::optional<Url> parse_url(std::string_view text);

}  // namespace kestrun::shell
