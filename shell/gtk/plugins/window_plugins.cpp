// The window, webview, app and updater plugins, and their registration.
#include <cmath>

#include "shell/gtk/internal/native.hpp"
#include "shell/gtk/plugins/standard.hpp"

#ifndef KESTRUN_SHELL_VERSION
// Stands in when the build defines no version; the app plugin's "shell_version" returns it.
#define KESTRUN_SHELL_VERSION "0.0.0"
#endif

namespace kestrun::shell {

namespace {

// The window a command addresses: "label" when given, else the caller's.
std::shared_ptr<Window> target_window(App& app, const Call& call) {
  // A "label" that is not a string falls back to the caller's window, but a string naming no
  // window does not: the lookup result is returned as it is, and callers must handle null.
  const auto& args = plugin_args(call);
  auto it = args.find("label");
  std::string label =
      it != args.end() && it->is_string() ? it->get<std::string>() : call.window_label;
  return app.get_window(label);
}

// Success has no value to carry, so it resolves to JSON null; a failure rejects with the error.
void answer(const Resolver& r, const kestrun::Result<void>& result) {
  if (result)
    r.resolve(nullptr);
  else
    r.reject(result.error());
}

// Maps command names to Window methods, so a new command without arguments or result needs just a
// table entry. "is_maximized" stands apart because it returns a value.
class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle_command(App& app, std::string_view command, Call&& call) override {
    using Action = kestrun::Result<void> (Window::*)();
    static const std::pair<std::string_view, Action> actions[] = {
        {"start_dragging", &Window::start_dragging},
        {"minimize", &Window::minimize},
        {"unminimize", &Window::unminimize},
        {"maximize", &Window::maximize},
        {"unmaximize", &Window::unmaximize},
        {"toggle_maximize", &Window::toggle_maximize},
        {"internal_toggle_maximize", &Window::toggle_maximize},
        {"close", &Window::close},
        {"destroy", &Window::destroy},
        {"show", &Window::show},
        {"set_focus", &Window::set_focus},
    };
    const Action* action = nullptr;
    // Bound by reference so that action points into the static table; the address of a copy would
    // dangle after the loop.
    for (const auto& [n, a] : actions)
      if (n == command) action = &a;
    // Checked before the window is looked up, so an unknown command is reported as unknown even
    // when the label is wrong too.
    if (!action && command != "is_maximized") return false;
    auto w = target_window(app, call);
    if (!w) {
      call.resolver.reject("window not found");
      return true;
    }
    if (action) {
      // w shares ownership for the duration of the call, so the Window object outlives even its
      // own "destroy".
      answer(call.resolver, ((*w).*(*action))());
    } else {
      auto r = w->is_maximized();
      if (r)
        call.resolver.resolve(*r);
      else
        call.resolver.reject(r.error());
    }
    return true;
  }
};

// Checks the value before looking for the window, so a bad zoom is reported first when both are
// wrong.
class WebviewPlugin : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  bool handle_command(App& app, std::string_view command, Call&& call) override {
    if (command != "set_webview_zoom") return false;
    const auto& args = plugin_args(call);
    auto value = args.find("value");
    // The string "1.5" is not a number to JSON and is rejected as if the key were missing.
    if (value == args.end() || !value->is_number()) {
      call.resolver.reject(
          "invalid args `value` for command `set_webview_zoom`: command set_webview_zoom "
          "missing required key value");
      return true;
    }
    double zoom = value->get<double>();
    // Turns down 0, negative values and infinities before they reach WebKit, where 1.0 is the
    // normal size.
    if (!std::isfinite(zoom) || zoom <= 0) {
      call.resolver.reject("the zoom must be a positive number");
      return true;
    }
    auto w = target_window(app, call);
    // A missing window and a window without a webview get the same answer.
    WebKitWebView* view = w ? w->webview() : nullptr;
    if (!view) {
      call.resolver.reject("webview not found");
      return true;
    }
    webkit_web_view_set_zoom_level(view, zoom);
    call.resolver.resolve(nullptr);
    return true;
  }
};

// Answers from the application's configuration and needs no window. An empty bundle type resolves
// to null, not to an empty string.
class AppPlugin : public Plugin {
 public:
  explicit AppPlugin(std::string bundle_type) : bundle_type_(std::move(bundle_type)) {}
  std::string name() const override { return "app"; }
  bool handle_command(App& app, std::string_view command, Call&& call) override {
    const AppConfig& c = app.config();
    if (command == "version")
      call.resolver.resolve(c.version);
    else if (command == "name")
      call.resolver.resolve(c.product_name);
    else if (command == "identifier")
      call.resolver.resolve(c.identifier);
    else if (command == "shell_version")
      call.resolver.resolve(KESTRUN_SHELL_VERSION);
    else if (command == "bundle_type")
      call.resolver.resolve(bundle_type_.empty() ? nlohmann::json() : nlohmann::json(bundle_type_));
    else
      return false;
    return true;
  }

 private:
  std::string bundle_type_;
};

// Holds the updater's settings; no page may call it (the table grants it
// nothing), and the application's own update commands do the work.
class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(nlohmann::json settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

 private:
  nlohmann::json settings_;
};

}  // namespace

// The result is a reference into call, or to an empty object that lives as long as the process, so
// callers must not use it after call is moved or gone. Raw bodies are ruled out before value() is
// read.
const nlohmann::json& plugin_args(const Call& call) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (call.body.is_raw() || !call.body.value().is_object()) return empty;
  return call.body.value();
}

std::shared_ptr<Plugin> window_plugin() {
  return std::make_shared<WindowPlugin>();
}
std::shared_ptr<Plugin> webview_plugin() {
  return std::make_shared<WebviewPlugin>();
}
std::shared_ptr<Plugin> app_plugin(std::string bundle_type) {
  return std::make_shared<AppPlugin>(std::move(bundle_type));
}
std::shared_ptr<Plugin> updater_plugin(nlohmann::json settings) {
  return std::make_shared<UpdaterPlugin>(std::move(settings));
}

// Sets up the shared access check, then the process's launcher, then the plugins and their guard.
// The opener, the guard and the caller all work from the same CommandAccess object.
std::shared_ptr<const CommandAccess> add_standard_plugins(AppBuilder& builder,
                                                          PluginOptions options) {
  std::vector<std::string> local{std::string(kAppOrigin)};
  if (options.dev_url) {
    // A dev_url for which origin_of() gives an empty string adds no origin.
    std::string dev = origin_of(*options.dev_url);
    if (!dev.empty()) local.push_back(dev);
  }
  auto access = std::make_shared<const CommandAccess>(
      options.permissions ? options.permissions : standard_permissions(), std::move(local));
  // launch_env takes effect just with the desktop launcher; a launcher passed in the options is
  // installed as it is.
  set_launcher(options.launcher ? options.launcher
                                : desktop_launcher(std::move(options.launch_env)));
  // options is a copy owned by this function, so its fields can be moved out, one to each plugin
  // that needs it.
  builder.plugin(opener_plugin(access))
      .plugin(dialog_plugin())
      .plugin(updater_plugin(std::move(options.updater_settings)))
      .plugin(window_plugin())
      .plugin(webview_plugin())
      .plugin(app_plugin(std::move(options.bundle_type)))
      .plugin_guard(access->guard());
  return access;
}

}  // namespace kestrun::shell
