/*
 * Runs the operations on a single session and keeps the shared table that finds sessions by id.
 * Lookups and removals hand out shared references, so a session taken out of the table lives on
 * until its last user is done. Work on a session then needs only that session's locks, and a slow
 * write doesn't hold up lookups.
 */
#include "src/terminal/registry.hpp"

#include "core/files/fd_io.hpp"

namespace kestrun::terminal {

Result<void, int> TerminalSession::write_all(std::string_view data) {
  std::lock_guard lock(writer_mu_);
  return kestrun::write_all(writer_.get(), data);  // a descriptor has nothing buffered to flush
}

Result<void, int> TerminalSession::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(master_mu_);
  // Checked under the lock, so a release can't close the descriptor between this test and the
  // resize.
  if (!master_) return {};
  return resize_pty(master_.get(), rows, cols);
}

void TerminalSession::release_master() {
  std::lock_guard lock(master_mu_);
  master_.reset();
}

void TerminalSession::hang_up() {
  std::lock_guard lock(killer_mu_);
  (void)killer_.hang_up();
}

bool PtyRegistry::contains(const std::string& id) const {
  std::lock_guard lock(table_->mu);
  return table_->sessions.count(id) != 0;
}

bool PtyRegistry::insert(const std::string& id, SessionRef session) {
  std::lock_guard lock(table_->mu);
  return table_->sessions.emplace(id, std::move(session)).second;
}

CmdResult<PtyRegistry::SessionRef> PtyRegistry::find_terminal(const std::string& id) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->sessions.find(id);
  if (it == table_->sessions.end()) return fail(CommandError("terminal '" + id + "' não existe"));
  return it->second;
}

PtyRegistry::SessionRef PtyRegistry::remove(const std::string& id) {
  std::lock_guard lock(table_->mu);
  auto node = table_->sessions.extract(id);
  // An unknown id gives an empty node, hence null.
  return node ? std::move(node.mapped()) : nullptr;
}

void PtyRegistry::remove_if_same(const std::string& id, const TerminalSession* session) {
  std::lock_guard lock(table_->mu);
  auto it = table_->sessions.find(id);
  // If the id was removed and reused, the table holds a different pointer and the newer session
  // stays.
  if (it != table_->sessions.end() && it->second.get() == session) table_->sessions.erase(it);
}

std::vector<PtyRegistry::SessionRef> PtyRegistry::take_all() {
  std::vector<SessionRef> taken;
  std::lock_guard lock(table_->mu);
  taken.reserve(table_->sessions.size());
  // Moving leaves null references in the map; the lock is held until the clear, so no lookup sees
  // them.
  for (auto& [id, session] : table_->sessions) taken.push_back(std::move(session));
  table_->sessions.clear();
  return taken;
}

std::size_t PtyRegistry::size() const {
  std::lock_guard lock(table_->mu);
  return table_->sessions.size();
}

void PtyRegistry::kill_all() {
  // take_all has released the table's lock by the time the first shell is signalled.
  for (auto& session : take_all()) session->hang_up();
}

}  // namespace kestrun::terminal
