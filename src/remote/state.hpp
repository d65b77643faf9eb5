// Remote control's managed state: the running host (under an asynchronous
// lock held across whole starts and stops), the quick tunnel, the last start
// error, the tunnel state the interface last heard of and the tables of phone
// requests and pairings waiting for the interface's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "peer/async/async.hpp"

namespace kestrun::shell {
class StateRegistry;
class EventSink;
}  // namespace kestrun::shell

namespace kestrun::remote::tunnel {
class TunnelHandle;
}

namespace kestrun::remote {

struct RunningHost;   // lifecycle.hpp
struct StartOptions;  // lifecycle.hpp

// The words of TunnelState::state.
inline constexpr const char* kTunnelOff = "off";
inline constexpr const char* kTunnelDownloading = "downloading";
inline constexpr const char* kTunnelStarting = "starting";
inline constexpr const char* kTunnelUp = "up";
inline constexpr const char* kTunnelReserve = "reserve";

struct TunnelState {
  std::string state;                   // "" until something was set, then one of the words above
  std::optional<std::string> host{};   // with "up", and kept by "reserve"
  std::optional<std::string> error{};  // the last failure; never an empty text
  bool expired = false;                // the tunnel program's version is no longer accepted
  bool operator==(const TunnelState&) const = default;
};

// {state, host, error, expired} in this order; absent texts are null.
nlohmann::ordered_json serialize_tunnel_state(const TunnelState& s);

// The answer to one phone request: a JSON value, or a failure text.
using RequestReply = Result<nlohmann::json, std::string>;

struct PendingRequest {
  std::chrono::steady_clock::time_point stored;
  OneshotSender<RequestReply> reply;
};

// Lock order: host_mu (asynchronous) first; inside it, one at a time and
// never across a wait, the host's own mutexes, tunnel_mu, last_error_mu,
// tunnel_state_mu. The other mutexes guard only their own field and are never
// held while another is taken or across a wait.
struct Remote {
  Remote();
  ~Remote();  // stops the quick tunnel when one runs
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // The running quick tunnel. start() holds this mutex while it stops the
  // old handle and stores the new one.
  std::mutex tunnel_mu;
  std::unique_ptr<tunnel::TunnelHandle> tunnel;

  std::mutex last_error_mu;
  std::optional<std::string> last_error;  // the last finished start's failure

  std::mutex tunnel_state_mu;
  TunnelState tunnel_state;

  // The running remote control; read and written only while host_mu is held.
  async::AsyncMutex host_mu;
  std::unique_ptr<RunningHost> host;

  // What a start uses besides the settings files; tests replace parts.
  std::unique_ptr<StartOptions> options;

  std::mutex pending_requests_mu;
  std::unordered_map<uint64_t, PendingRequest> pending_requests;

  std::mutex pending_pairings_mu;
  std::unordered_map<uint64_t, OneshotSender<bool>> pending_pairings;

  std::atomic<uint64_t> next_id{0};

  TunnelState tunnel_state_copy();
};

// Stores `next` as the tunnel state; when it differs from the stored one in any
// field, sends it to the window "main" as "remote:tunnel". `events` may be
// null (nothing is sent).
void set_tunnel_state(Remote& remote, kestrun::shell::EventSink* events, const TunnelState& next);

// Stops the quick tunnel, if one runs: its worker ends and its process group
// is killed and reaped.
void stop_tunnel(Remote& remote);

// <config_dir>/remote: the host key, devices, settings files and the marker.
std::filesystem::path remote_folder();
// <config_dir>/remote/enabled: remote control is on when this is a regular file.
std::filesystem::path enabled_file();

// remote_respond: completes the waiting request `id` with `error` when given
// (whatever `result` holds), else with `result` or null. An unknown id is not
// an error. Answers null.
void remote_respond(Remote& remote, uint64_t id, std::optional<nlohmann::json> result,
                    std::optional<std::string> error);

// remote_pair_answer: hands the user's answer to the waiting pairing `id`;
// an unknown id is ignored. Answers null.
void remote_pair_answer(Remote& remote, uint64_t id, bool allow);

}  // namespace kestrun::remote
