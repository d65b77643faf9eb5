/*
 * Carries out the opener commands: it reads the arguments from the call, checks addresses and
 * paths to open against the scope entries, and gives the work to the launcher on a separate
 * thread. The command's own entries and the global ones are pooled, so either may allow and either
 * may deny. When opener_handle_command() returns true the call is answered already or will be by
 * that thread; false leaves it unanswered with the caller.
 */
#include "shell/bridge/opener.hpp"

#include <thread>

#include "core/system/os_error.hpp"
#include "core/text/wildcard.hpp"
#include "shell/bridge/file_scope.hpp"
#include "shell/bridge/launcher.hpp"

namespace kestrun::shell {

namespace {

std::string lower_scheme(std::string_view s) {
  std::string out(s);
  size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (size_t i = 0; i < colon; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
  return out;
}

bool any_url(const std::vector<nlohmann::json>& entries, std::string_view url) {
  for (const auto& e : entries) {
    // On an entry that is not an object, find() returns end(), so such entries are skipped and
    // match nothing.
    auto it = e.find("url");
    if (it != e.end() && it->is_string() && url_pattern_matches(it->get<std::string>(), url))
      return true;
  }
  return false;
}

void add_paths(const std::vector<nlohmann::json>& entries, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    auto it = e.find("path");
    if (it != e.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
}

std::optional<std::string> string_arg(const Call& call, const char* key) {
  if (call.body.is_raw() || !call.body.value().is_object()) return std::nullopt;
  auto it = call.body.value().find(key);
  if (it == call.body.value().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string missing(std::string_view command, const char* key) {
  // For open_url and url this reads: invalid args `url` for command `open_url`: command open_url
  // missing required key url.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + key;
}

// Launcher work may wait on the desktop; the page's answer comes when it is done.
template <class F>
void launch_async(Resolver resolver, F work) {
  // The thread is detached and outlives the caller, so it owns both the resolver and the work;
  // work must capture by value. The local shared_ptr keeps the launcher alive until the work
  // returns, even if another is installed meanwhile.
  std::thread([resolver = std::move(resolver), work = std::move(work)]() mutable {
    auto l = launcher();
    if (!l) {
      resolver.reject("no desktop launcher is available");
      return;
    }
    kestrun::Result<void> r = work(*l);
    if (r)
      resolver.resolve(nullptr);
    else
      resolver.reject(r.error());
  }).detach();
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  return kestrun::wildcard_match(lower_scheme(pattern), lower_scheme(url),
                                 kestrun::Wildcards::star_only);
}

// Returns the refusal text, or nullopt when the address may be opened. A global deny overrules an
// allow of the command, and with no allow match at all the address is refused.
std::optional<std::string> opener_check_url(std::string_view url, const ScopeEntries& command,
                                            const ScopeEntries& global) {
  bool allowed = any_url(command.allow, url) || any_url(global.allow, url);
  bool denied = any_url(command.deny, url) || any_url(global.deny, url);
  if (allowed && !denied) return std::nullopt;
  return "Not allowed to open url " + std::string(url);
}

std::optional<std::string> opener_check_path(std::string_view path, const ScopeEntries& command,
                                             const ScopeEntries& global) {
  // The pooled lists go through FileScope, so a relative path or one with ".." is refused whatever
  // the patterns say. The check uses the text alone, so a missing file can pass and fails later in
  // the launcher.
  FileScope scope;
  add_paths(command.allow, scope.allow);
  add_paths(global.allow, scope.allow);
  add_paths(command.deny, scope.deny);
  add_paths(global.deny, scope.deny);
  if (path.find('\0') == std::string_view::npos &&
      scope.allows_requested(std::filesystem::path(std::string(path))))
    return std::nullopt;
  return "Not allowed to open path " + std::string(path);
}

bool link_opens_externally(const LinkClick& click, std::string_view scheme) {
  if (click.button != 1 || click.alt || click.meta) return false;
  // A plain click without a new-window request, Ctrl or Shift gives false. The scheme is compared
  // exactly below, so it must arrive in lower case.
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool opener_handle_command(const PermissionTable& table, const Grant* grant,
                           std::string_view command, Call&& call) {
  // Static because cmd_scope may refer to it. Without a grant the command adds no entries and only
  // the global ones count.
  static const ScopeEntries none;
  const ScopeEntries& cmd_scope = grant ? table.command_scope(*grant) : none;
  const ScopeEntries& global = table.global_scope("opener");
  if (command == "open_url") {
    auto url = string_arg(call, "url");
    // The comma drops the result of reject() and returns true: the command was recognised, even
    // though its arguments were not usable.
    if (!url) return call.resolver.reject(missing(command, "url")), true;
    if (auto refusal = opener_check_url(*url, cmd_scope, global))
      return call.resolver.reject(*refusal), true;
    launch_async(call.resolver, [url = *url](Launcher& l) { return l.open_url(url); });
    return true;
  }
  if (command == "open_path") {
    auto path = string_arg(call, "path");
    if (!path) return call.resolver.reject(missing(command, "path")), true;
    if (auto refusal = opener_check_path(*path, cmd_scope, global))
      return call.resolver.reject(*refusal), true;
    launch_async(call.resolver, [path = *path](Launcher& l) {
      // Normalising gives the launcher the same form the scope check matched, for instance "/a/b"
      // for "/a/./b".
      return l.open_path(std::filesystem::path(path).lexically_normal());
    });
    return true;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::filesystem::path> paths;
    if (!call.body.is_raw() && call.body.value().is_object()) {
      const auto& args = call.body.value();
      // "path" is read only when "paths" is not an array, so an empty array is rejected even if
      // "path" is given. Elements that are not strings are skipped.
      if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
        for (const auto& p : *it)
          if (p.is_string()) paths.emplace_back(p.get<std::string>());
      } else if (auto one = string_arg(call, "path")) {
        paths.emplace_back(*one);
      }
    }
    if (paths.empty()) return call.resolver.reject(missing(command, "paths")), true;
    launch_async(call.resolver, [paths = std::move(paths)](Launcher& l) {
      std::vector<std::filesystem::path> real;
      for (const auto& p : paths) {
        std::error_code ec;
        // One path that cannot be resolved ends the work with its error, and none of the items is
        // revealed. The error is wrapped in Result<void> so that both returns of the lambda have
        // the same type.
        real.push_back(std::filesystem::canonical(p, ec));
        if (ec) return kestrun::Result<void>(kestrun::fail(kestrun::os_error_text(ec.value())));
      }
      return l.reveal(real);
    });
    return true;
  }
  return false;
}

}  // namespace kestrun::shell
