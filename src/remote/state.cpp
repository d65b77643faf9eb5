/*
 * Carries the operations on remote control's shared state: storing and announcing the tunnel
 * state, stopping the quick tunnel and passing the interface's answers to waiting phone requests
 * and pairings. They change or take an entry under its own mutex and act on it after the lock is
 * released. Whoever takes an entry out of a table owns it, so a second answer to the same id finds
 * nothing.
 */
#include "src/remote/state.hpp"

#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/tunnel.hpp"

namespace kestrun::remote {

nlohmann::ordered_json serialize_tunnel_state(const TunnelState& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["host"] = s.host ? nlohmann::ordered_json(*s.host) : nlohmann::ordered_json(nullptr);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["expired"] = s.expired;
  return j;
}

Remote::Remote() : options(std::make_unique<StartOptions>()) {}
// Defaulted here and not in the header, where the types behind the unique_ptr members are only
// declared and could not be deleted.
Remote::~Remote() = default;

void set_tunnel_state(Remote& remote, kestrun::shell::EventSink* events, const TunnelState& next) {
  TunnelState old;
  {
    std::lock_guard lock(remote.tunnel_state_mu);
    old = std::exchange(remote.tunnel_state, next);
  }
  if (old == next) return;
  // Sent outside the lock: two racing callers may reach the interface in
  // either order, while the stored state is the later swap.
  if (!events) return;
  if (auto sent = events->emit_to("main", "remote:tunnel", serialize_tunnel_state(next).dump());
      !sent) {
    KLOG_AT(log::Level::warn, "kestrun_lib::remote",
            "remote: tunnel state not delivered to the interface: " + sent.error());
  }
}

void stop_tunnel(Remote& remote) {
  std::unique_ptr<tunnel::TunnelHandle> handle;
  {
    std::lock_guard lock(remote.tunnel_mu);
    // Moved out first because stop() waits for the killed process to be reaped; tunnel_mu would
    // otherwise stay locked all that time. A second caller finds an empty handle and does nothing.
    handle = std::move(remote.tunnel);
  }
  if (handle) handle->stop();
}

TunnelState Remote::tunnel_state_copy() {
  std::lock_guard lock(tunnel_state_mu);
  return tunnel_state;
}

std::filesystem::path remote_folder() {
  return config_dir() / "remote";
}

std::filesystem::path enabled_file() {
  return remote_folder() / "enabled";
}

void remote_respond(Remote& remote, uint64_t id, std::optional<nlohmann::json> result,
                    std::optional<std::string> error) {
  std::optional<PendingRequest> entry;
  {
    std::lock_guard lock(remote.pending_requests_mu);
    auto it = remote.pending_requests.find(id);
    if (it == remote.pending_requests.end()) return;
    entry = std::move(it->second);
    remote.pending_requests.erase(it);
  }
  // Completed outside the lock: the waiter may run on this thread.
  if (error) {
    entry->reply.send(fail(std::move(*error)));
  } else {
    entry->reply.send(result ? std::move(*result) : nlohmann::json(nullptr));
  }
}

void remote_pair_answer(Remote& remote, uint64_t id, bool allow) {
  std::optional<OneshotSender<bool>> slot;
  {
    std::lock_guard lock(remote.pending_pairings_mu);
    auto it = remote.pending_pairings.find(id);
    if (it == remote.pending_pairings.end()) return;
    slot = std::move(it->second);
    remote.pending_pairings.erase(it);
  }
  slot->send(allow);
}

}  // namespace kestrun::remote
