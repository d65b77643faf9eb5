// The shell's plugins and the permission check that guards them.
//
// Commands (arguments are named JSON values; "label" picks a window, the
// caller's own by default):
//   plugin:window|start_dragging, minimize, unminimize, maximize, unmaximize,
//     toggle_maximize, internal_toggle_maximize, close, destroy, show,
//     set_focus                                   {label?}       -> null
//   plugin:window|is_maximized                    {label?}       -> bool
//   plugin:webview|set_webview_zoom               {label?, value} -> null
//   plugin:app|version, name, identifier, shell_version -> string
//   plugin:app|bundle_type                        -> "appimage" | "deb" | "rpm" | null
//   plugin:opener|open_url {url}, open_path {path}, reveal_item_in_dir {paths}
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error",
//     buttons?: "ok"|"okCancel"|"yesNo", okLabel?, cancelLabel?}
//                                                 -> true when accepted
//   plugin:dialog|open {title?, defaultPath?, directory?, multiple?,
//     filters?: [{name, extensions: [..]}]}       -> path | [paths] | null
//   plugin:dialog|save {title?, defaultPath?, filters?} -> path | null
//   plugin:event|…  (the shell's own event plugin)
// Anything else granted answers "Command … not found"; the updater has no
// commands a page may call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/launcher.hpp"
#include "shell/bridge/permissions.hpp"
#include "shell/gtk/app.hpp"

namespace kestrun::shell {

// A plugin call's arguments: its JSON object, or an empty one for a raw or
// non-object body.
const nlohmann::json& plugin_args(const Call& call);

struct LaunchEnvChange {
  std::string name;
  std::optional<std::string> value;  // none: removed
};

struct PluginOptions {
  // The permission table; the application's own when empty.
  std::shared_ptr<const PermissionTable> permissions;
  // Launches links and files; the desktop's (GIO and the file manager's bus
  // interface) when empty. Installed as the process's launcher().
  std::shared_ptr<Launcher> launcher;
  // Changes to the environment of programs the desktop launcher starts.
  std::vector<LaunchEnvChange> launch_env;
  // Also counts as the application's own pages (development builds).
  std::optional<std::string> dev_url;
  // The package type recorded in the executable ("appimage", "deb", "rpm"),
  // empty when none.
  std::string bundle_type;
  // The updater's settings (endpoints, pubkey, …); its use is the
  // application's own update commands.
  nlohmann::json updater_settings = nlohmann::json::object();
};

// Registers opener, dialog, updater, window, webview and app (the event
// plugin is built in) and the permission guard. Returns the access check the
// guard uses.
std::shared_ptr<const CommandAccess> add_standard_plugins(AppBuilder& builder,
                                                          PluginOptions options);

// The desktop launcher: GIO's default handlers, and the file manager's
// org.freedesktop.FileManager1 ShowItems to reveal (the folder is opened
// when no file manager answers).
std::shared_ptr<Launcher> desktop_launcher(std::vector<LaunchEnvChange> env = {});

// The plugins one by one.
std::shared_ptr<Plugin> window_plugin();
std::shared_ptr<Plugin> webview_plugin();
std::shared_ptr<Plugin> app_plugin(std::string bundle_type);
std::shared_ptr<Plugin> opener_plugin(std::shared_ptr<const CommandAccess> access);
std::shared_ptr<Plugin> dialog_plugin();
std::shared_ptr<Plugin> updater_plugin(nlohmann::json settings);

}  // namespace kestrun::shell
