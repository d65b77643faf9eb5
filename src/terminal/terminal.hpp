// Terminals for the interface: pty_spawn starts a shell on a pseudo-terminal
// and streams its output as TerminalEvent messages on a channel; the other
// commands type into it, resize it and end it.
//
// Threads: each terminal has a reader thread (output to "data" messages) and
// an exit waiter (reaps the shell, unregisters it, sends "exit"). Both end by
// themselves; their messages are not ordered against each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/terminal/registry.hpp"
#include "src/terminal/shell_rules.hpp"

namespace kestrun::terminal {

struct SpawnRequest {
  std::string id;
  std::string cwd;  // used only when it names a folder; else the home folder
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;
};

// Starts and registers one terminal; replies {pid, shell}.
CmdResult<nlohmann::ordered_json> spawn_terminal(PtyRegistry& registry, const SpawnRequest& request,
                                                 const ShellSystem& system,
                                                 kestrun::shell::Channel on_event);

// The commands.
CmdResult<nlohmann::ordered_json> pty_spawn(PtyRegistry& registry, const std::string& id,
                                            const std::string& cwd, std::uint16_t cols,
                                            std::uint16_t rows,
                                            const std::optional<std::string>& shell,
                                            kestrun::shell::Channel on_event);
CmdResult<void> pty_write(PtyRegistry& registry, const std::string& id, const std::string& data);
CmdResult<void> pty_resize(PtyRegistry& registry, const std::string& id, std::uint16_t cols,
                           std::uint16_t rows);
void pty_kill(PtyRegistry& registry, const std::string& id);
void pty_kill_all(PtyRegistry& registry);

}  // namespace kestrun::terminal
