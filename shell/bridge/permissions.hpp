// Which plugin commands each window may call: the permission table, checked
// for every "plugin:<name>|<command>" call before the plugin runs. The
// application's own commands are not in it and need no grant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge.hpp"

namespace kestrun::shell {

// One grant of a command.
struct Grant {
  // Local: pages served from the application's own interface. Remote grants
  // would name URL patterns; this application has none.
  bool local = true;
  std::vector<std::string> windows;   // glob patterns over the invoking window's label
  std::vector<std::string> webviews;  // glob patterns over the webview's label; empty = any
  std::optional<uint64_t> scope;      // the command scope handed to the plugin
  bool operator==(const Grant&) const = default;
};

// Allow and deny entries of a scope, as the plugin reads them.
struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionTable {
  using Grants = std::map<std::string, std::vector<Grant>, std::less<>>;
  Grants allowed;  // "plugin:<name>|<command>" -> grants, in grant order
  Grants denied;   // the same shape; a match here refuses
  std::map<uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries, std::less<>> global_scopes;  // by plugin name

  // The first grant of `key` that holds for this page; nullptr when none does
  // or a denial matches.
  const Grant* find_grant(std::string_view key, std::string_view window_label, bool local) const;
  // The scope a grant names (empty when none), and a plugin's global scope.
  const ScopeEntries& command_scope(const Grant& grant) const;
  const ScopeEntries& global_scope(std::string_view plugin) const;

  size_t grant_count() const;
};

// The application's table: "main" holds the window, webview, app, event,
// image, menu, path, resources, tray, dialog and opener commands it was
// granted; "notify" only the four event commands; the updater none.
std::shared_ptr<const PermissionTable> standard_permissions();

// Glob over a label: "*" any run of characters, "?" one.
bool label_matches(std::string_view pattern, std::string_view label);

// The check the shell runs for every plugin call. A page counts as local when
// its origin is one of local_origins (the embedded interface, and the
// development server when there is one).
class CommandAccess {
 public:
  CommandAccess(std::shared_ptr<const PermissionTable> table,
                std::vector<std::string> local_origins);

  bool is_local(const Call& call) const;
  // "Command {name} not allowed by ACL" when no grant holds; nullopt for
  // allowed plugin calls and for every application command.
  std::optional<std::string> check(const Call& call) const;
  // The grant an allowed plugin call runs under; nullptr otherwise.
  const Grant* grant_for(const Call& call) const;

  const PermissionTable& table() const { return *table_; }
  // The plugin guard to hand to AppBuilder::plugin_guard.
  std::function<std::optional<std::string>(const Call&)> guard() const;

 private:
  std::shared_ptr<const PermissionTable> table_;
  std::vector<std::string> local_origins_;
};

}  // namespace kestrun::shell
