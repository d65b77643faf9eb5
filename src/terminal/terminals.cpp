/*
 * Keeps sessions in a mutex-guarded map and ends their shells by process group; kill_all empties
 * the map first and signals afterwards, under each session's own lock.
 */
#include "src/terminal/terminals.hpp"

#include <signal.h>

#include <vector>

namespace kestrun_lib::terminal {

bool TerminalSession::kill_child() {
  // Zero must not reach kill(), where it would mean the caller's own process group.
  if (child <= 0) return false;
  return ::kill(-child, SIGKILL) == 0;
}

bool PtyRegistry::insert(std::string id, std::shared_ptr<TerminalSession> session) {
  std::lock_guard lock(mu_);
  return sessions_.emplace(std::move(id), std::move(session)).second;
}

std::size_t PtyRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void PtyRegistry::kill_all() {
  std::vector<std::shared_ptr<TerminalSession>> taken;
  {
    std::lock_guard lock(mu_);
    taken.reserve(sessions_.size());
    for (auto& [_, s] : sessions_) taken.push_back(std::move(s));
    sessions_.clear();
  }
  for (auto& s : taken) {
    std::lock_guard lock(s->mu);
    (void)s->kill_child();
  }
}

}  // namespace kestrun_lib::terminal
