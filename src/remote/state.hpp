// Remote control's managed state as far as the commands answered on the
// delivering thread need it: the tunnel state the interface last heard of and
// the tables of phone requests and pairings waiting for the interface's
// answer. The host, the tunnel and the event loop join this state later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "src/core/command_error.hpp"
#include "src/core/oneshot.hpp"
#include "src/core/result.hpp"

namespace kestrun_shell {
class StateRegistry;
}

namespace kestrun_lib::remote {

struct TunnelState {
  std::string state;  // "" until something was set
  std::optional<std::string> host;
  std::optional<std::string> error;
  bool expired = false;
};

// {state, host, error, expired} in this order; absent texts are null.
nlohmann::ordered_json serialize_tunnel_state(const TunnelState& s);

// The answer to one phone request: a JSON value, or a failure text.
using RequestReply = Result<nlohmann::json, std::string>;

struct PendingRequest {
  std::chrono::steady_clock::time_point stored;
  OneshotSender<RequestReply> reply;
};

// Lock order: each mutex guards only its own field and is never held while
// another is taken or across a wait.
struct Remote {
  std::mutex tunnel_state_mu;
  TunnelState tunnel_state;

  std::mutex pending_requests_mu;
  std::unordered_map<uint64_t, PendingRequest> pending_requests;

  std::mutex pending_pairings_mu;
  std::unordered_map<uint64_t, OneshotSender<bool>> pending_pairings;

  std::atomic<uint64_t> next_id{0};

  TunnelState tunnel_state_copy();
};

// <config_dir>/remote/enabled: remote control is on when this is a regular file.
std::filesystem::path enabled_file();

// Stops the running host, when there is one. Nothing runs yet, so there is
// nothing to stop.
void stop_host(kestrun_shell::StateRegistry& states);

// Starts remote control's background task on the runtime. Not built yet: it
// starts nothing.
void spawn_task(kestrun_shell::StateRegistry& states);

// remote_respond: completes the waiting request `id` with `error` when given
// (whatever `result` holds), else with `result` or null. An unknown id is not
// an error. Answers null.
void remote_respond(Remote& remote, uint64_t id, std::optional<nlohmann::json> result,
                    std::optional<std::string> error);

// remote_pair_answer: hands the user's answer to the waiting pairing `id`;
// an unknown id is ignored. Answers null.
void remote_pair_answer(Remote& remote, uint64_t id, bool allow);

}  // namespace kestrun_lib::remote
