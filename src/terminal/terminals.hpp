// Terminal sessions' managed state. Spawning, I/O and resizing join this
// module later; start-up registers the registry and exit empties it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrun_lib::terminal {

// One terminal: the shell on a pseudo-terminal, leader of its own process
// group. Guarded by `mu`.
struct TerminalSession {
  std::mutex mu;
  pid_t child = -1;  // the shell's pid, also its process group id

  // SIGKILL to the child's process group; false when there is none or the
  // signal fails.
  bool kill_child();
};

// Lock order: the registry's mutex is released before any session's mutex is
// taken.
class PtyRegistry {
 public:
  // Adds a session; false when the id is taken.
  bool insert(std::string id, std::shared_ptr<TerminalSession> session);
  std::size_t size() const;
  // Takes every session out (the map is left empty), then kills each one's
  // child; a failure to kill one does not stop the others. Also the body of
  // pty_kill_all.
  void kill_all();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TerminalSession>> sessions_;
};

}  // namespace kestrun_lib::terminal
