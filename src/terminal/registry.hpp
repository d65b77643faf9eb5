// The application's terminals: each id the interface chose maps to one
// TerminalSession.
//
// Locks: the registry's mutex guards the map only and is released before any
// session lock is taken; a session's three locks are never held together.
// So there is no lock order to keep.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "src/terminal/pty.hpp"

namespace kestrun::terminal {

// One running terminal, shared by the registry, its exit waiter and the
// commands working on it. The shell's process handle belongs to the exit
// waiter and the reading handle to the reader thread; neither is here.
class TerminalSession {
 public:
  TerminalSession(UniqueFd master, UniqueFd writer, ShellKiller killer)
      : master_(std::move(master)), writer_(std::move(writer)), killer_(std::move(killer)) {}

  // Writes every byte (after partial writes too). Error: the errno.
  Result<void, int> write_all(std::string_view data);
  // Resizes with the terminal floors; nothing once the master was released.
  Result<void, int> resize(std::uint16_t rows, std::uint16_t cols);
  // Closes the master side; the exit waiter does this once the shell ended.
  void release_master();
  // SIGHUP to the shell; errors are dropped.
  void hang_up();

 private:
  std::mutex master_mu_;
  UniqueFd master_;  // empty once released
  std::mutex writer_mu_;
  UniqueFd writer_;
  std::mutex killer_mu_;
  ShellKiller killer_;
};

// The registry. A handle: copies share the same table, so the exit waiters
// can reach it for as long as they run.
class PtyRegistry {
 public:
  using SessionRef = std::shared_ptr<TerminalSession>;

  bool contains(const std::string& id) const;
  // Adds the session; false (and nothing changes) when the id is taken.
  bool insert(const std::string& id, SessionRef session);
  // A reference to the id's session, or "terminal '{}' não existe".
  CmdResult<SessionRef> find_terminal(const std::string& id) const;
  // Takes the id out; its session when it was there.
  SessionRef remove(const std::string& id);
  // Takes the id out only while it still maps to this very session.
  void remove_if_same(const std::string& id, const TerminalSession* session);
  // Every session, leaving the map empty.
  std::vector<SessionRef> take_all();
  std::size_t size() const;

  // Unregisters every terminal and hangs up each shell. Returns at once:
  // nothing waits for the shells to end. Called by pty_kill_all and at exit.
  void kill_all();

 private:
  struct Table {
    mutable std::mutex mu;
    std::unordered_map<std::string, SessionRef> sessions;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace kestrun::terminal
