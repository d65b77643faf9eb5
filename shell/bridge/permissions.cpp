/*
 * Builds the table of plugin grants once and answers, for a call, whether a grant covers it and
 * which scope entries go with it. CommandAccess compares the call's origin with the local origins,
 * then find_grant tries denials before grants for the key and window label. The grant found leads
 * to its command scope by number, while a plugin's global scope is looked up by name. Grants and
 * scopes are handed out as pointers and references, so the table must outlive their use and stay
 * unchanged meanwhile.
 */
#include "shell/bridge/permissions.hpp"

#include "shell/bridge/file_scope.hpp"

#include <algorithm>

namespace kestrun::shell {

namespace {

// Returned by reference wherever no scope is found, so it needs static lifetime.
const ScopeEntries kNoScope;

// The two lists treat emptiness differently: a grant with no window patterns matches no window,
// while one with no webview patterns matches any. `local` must be equal, so a local grant never
// serves a remote page, nor the reverse.
bool grant_holds(const Grant& g, std::string_view window_label, bool local) {
  if (g.local != local) return false;
  bool window = std::any_of(g.windows.begin(), g.windows.end(),
                            [&](const std::string& p) { return label_matches(p, window_label); });
  if (!window) return false;
  // A webview carries its window's label here: one webview per window.
  return g.webviews.empty() ||
         std::any_of(g.webviews.begin(), g.webviews.end(),
                     [&](const std::string& p) { return label_matches(p, window_label); });
}

// Takes the earliest holding grant in insertion order. For "plugin:event|emit" called from
// "notify", the grant for "main" comes first and fails on the label, so the second one is
// returned.
const Grant* first_holding(const PermissionTable::Grants& grants, std::string_view key,
                           std::string_view window_label, bool local) {
  auto it = grants.find(key);
  if (it == grants.end()) return nullptr;
  for (const Grant& g : it->second)
    if (grant_holds(g, window_label, local)) return &g;
  return nullptr;
}

// Appends without looking for an existing grant, so naming a command twice for a window stores
// two. Grants made here are local, which leaves pages of other origins with no plugin command in
// the standard table.
void grant(PermissionTable& t, std::string_view plugin, std::initializer_list<const char*> commands,
           const char* window, std::optional<uint64_t> scope = std::nullopt) {
  for (const char* c : commands) {
    std::string key = "plugin:" + std::string(plugin) + "|" + c;
    t.allowed[key].push_back(Grant{true, {window}, {}, scope});
  }
}

std::shared_ptr<PermissionTable> build_standard() {
  auto t = std::make_shared<PermissionTable>();
  // The window "main": the core defaults, then the explicit window, webview,
  // dialog and opener grants.
  grant(*t, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
         "supports_multiple_windows", "version", "shell_version"},
        "main");
  grant(*t, "event", {"emit", "emit_to", "listen", "unlisten"}, "main");
  grant(*t, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, "main");
  grant(*t, "menu",
        {"append",
         "create_default",
         "get",
         "insert",
         "is_checked",
         "is_enabled",
         "items",
         "new",
         "popup",
         "prepend",
         "remove",
         "remove_at",
         "set_accelerator",
         "set_as_app_menu",
         "set_as_help_menu_for_nsapp",
         "set_as_window_menu",
         "set_as_windows_menu_for_nsapp",
         "set_checked",
         "set_enabled",
         "set_icon",
         "set_text",
         "text"},
        "main");
  grant(*t, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
         "resolve_directory"},
        "main");
  grant(*t, "resources", {"close"}, "main");
  grant(*t, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        "main");
  grant(*t, "webview",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
        "main");
  grant(*t, "window",
        {"activity_name",
         "available_monitors",
         "current_monitor",
         "cursor_position",
         "get_all_windows",
         "inner_position",
         "inner_size",
         "is_always_on_top",
         "is_closable",
         "is_decorated",
         "is_enabled",
         "is_focused",
         "is_fullscreen",
         "is_maximizable",
         "is_maximized",
         "is_minimizable",
         "is_minimized",
         "is_resizable",
         "is_visible",
         "monitor_from_point",
         "outer_position",
         "outer_size",
         "primary_monitor",
         "scale_factor",
         "scene_identifier",
         "theme",
         "title",
         "internal_toggle_maximize"},
        "main");
  // is_maximized is also in the list above, so its key holds two equal grants; the first is the
  // one found, and grant_count counts both.
  grant(*t, "window",
        {"close", "destroy", "maximize", "minimize", "set_focus", "show", "start_dragging",
         "toggle_maximize", "unmaximize", "unminimize", "is_maximized"},
        "main");
  grant(*t, "webview", {"set_webview_zoom"}, "main");
  grant(*t, "dialog", {"message", "open", "save"}, "main");
  grant(*t, "opener", {"open_url", "reveal_item_in_dir"}, "main");
  // Scope number 1 ties this grant to command_scopes[1] below. The other two opener commands carry
  // no number, so command_scope gives them empty lists.
  grant(*t, "opener", {"open_path"}, "main", 1);
  // The window "notify": the event commands only.
  grant(*t, "event", {"emit", "emit_to", "listen", "unlisten"}, "notify");

  t->command_scopes[1].allow = {{{"path", "$HOME/**"}}, {{"path", "$TEMP/**"}}};
  t->global_scopes["opener"].allow = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  return t;
}

}  // namespace

bool label_matches(std::string_view pat, std::string_view name) {
  return wildcard_match(pat, name);
}

// A denial that holds for the same key, label and locality wins over every grant. Null therefore
// means either denied or not granted.
const Grant* PermissionTable::find_grant(std::string_view key, std::string_view window_label,
                                         bool local) const {
  if (first_holding(denied, key, window_label, local)) return nullptr;
  return first_holding(allowed, key, window_label, local);
}

const ScopeEntries& PermissionTable::command_scope(const Grant& grant) const {
  if (!grant.scope) return kNoScope;
  auto it = command_scopes.find(*grant.scope);
  return it == command_scopes.end() ? kNoScope : it->second;
}

const ScopeEntries& PermissionTable::global_scope(std::string_view plugin) const {
  auto it = global_scopes.find(plugin);
  return it == global_scopes.end() ? kNoScope : it->second;
}

size_t PermissionTable::grant_count() const {
  size_t n = 0;
  for (const auto& [_, grants] : allowed) n += grants.size();
  return n;
}

// Built on the first call, which the language makes thread-safe for a local static; later calls
// share the same const table.
std::shared_ptr<const PermissionTable> standard_permissions() {
  static const std::shared_ptr<const PermissionTable> table = build_standard();
  return table;
}

CommandAccess::CommandAccess(std::shared_ptr<const PermissionTable> table,
                             std::vector<std::string> local_origins)
    : table_(std::move(table)), local_origins_(std::move(local_origins)) {}

bool CommandAccess::is_local(const Call& call) const {
  return std::find(local_origins_.begin(), local_origins_.end(), call.origin) !=
         local_origins_.end();
}

const Grant* CommandAccess::grant_for(const Call& call) const {
  if (!call.name.starts_with("plugin:")) return nullptr;
  return table_->find_grant(call.name, call.window_label, is_local(call));
}

// The prefix is tested here as well because grant_for returns null both for application commands,
// which pass, and for plugin calls without a grant, which are refused.
std::optional<std::string> CommandAccess::check(const Call& call) const {
  if (!call.name.starts_with("plugin:")) return std::nullopt;
  if (grant_for(call)) return std::nullopt;
  return "Command " + call.name + " not allowed by ACL";
}

// Captures a copy, whose shared pointer keeps the table alive, so the function may outlive this
// object.
std::function<std::optional<std::string>(const Call&)> CommandAccess::guard() const {
  return [access = *this](const Call& call) { return access.check(call); };
}

}  // namespace kestrun::shell
