// Which shell a terminal runs: the default one, or a requested one that the
// system lists as a login shell. Pure functions over injectable inputs, so
// every rule can be checked without touching the real system files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/process/child.hpp"

namespace kestrun::terminal {

// What the choice depends on outside the request.
struct ShellSystem {
  // The application's SHELL when set and valid UTF-8 (possibly empty).
  std::optional<std::string> shell_var;
  // The list of login shells ("/etc/shells").
  std::filesystem::path shells_file = "/etc/shells";
  // The user account's login shell when the application's environment has no
  // SHELL: the child gets it as SHELL.
  std::optional<std::string> login_shell;

  static ShellSystem from_process();
};

// SHELL when it is known (even empty), else "/bin/bash".
std::string default_shell(const ShellSystem& system);

// The entries of a shells file's text: lines trimmed, blank lines and lines
// starting with '#' dropped, in file order.
std::vector<std::string> parse_shells_file(std::string_view text);

// The shell to start for a request (none, or blank: the default shell, with
// no check). Otherwise the first allowed entry that names the same text,
// then the same file, then the same program name; refused when none does.
CmdResult<std::string> choose_shell(const std::optional<std::string>& requested,
                                    const ShellSystem& system);

// The environment edits that come before ChildEnv: SHELL from the login
// shell when the application has none.
std::vector<EnvChange> login_shell_edits(const ShellSystem& system);

}  // namespace kestrun::terminal
