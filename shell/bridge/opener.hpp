// The opener's commands, free of GTK: links and files handed to the desktop
// through the process's launcher, within the scopes of the permission table.
//   plugin:opener|open_url            {url}            -> null
//   plugin:opener|open_path           {path}           -> null
//   plugin:opener|reveal_item_in_dir  {paths: [..]} or {path} -> null
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge/bridge.hpp"
#include "shell/bridge/permissions.hpp"

namespace kestrun::shell {

// "*" matches any run of characters; the scheme compares without case.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Refusal texts, or nullopt when the scopes allow it. Entries of both scopes
// count: {"url": pattern} for addresses, {"path": pattern} for files.
std::optional<std::string> opener_check_url(std::string_view url, const ScopeEntries& command,
                                            const ScopeEntries& global);
std::optional<std::string> opener_check_path(std::string_view path, const ScopeEntries& command,
                                             const ScopeEntries& global);

// The link rule of the pages: a primary-button click without Meta or Alt, on
// a link that opens a new window or with Ctrl or Shift held, to an http,
// https, mailto or tel address goes to the desktop instead of the webview.
struct LinkClick {
  bool new_window = false;
  unsigned button = 0;  // 1 = primary; 0 = not a mouse click
  bool ctrl = false, shift = false, alt = false, meta = false;
};
bool link_opens_externally(const LinkClick& click, std::string_view scheme);

// Runs one opener command (the launcher work on a worker thread) and answers
// the call. False when the opener has no such command.
bool opener_handle_command(const PermissionTable& table, const Grant* grant,
                           std::string_view command, Call&& call);

}  // namespace kestrun::shell
