// Switching remote control on and off: the marker file, the start (the user's
// relay server from relay.json, else the application's own relay server in
// the mode of mode.json), the stop, the status reply, the revocation of a
// paired phone and the events pushed to phones. The host's events are turned
// into interface events by event_loop.hpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "peer/async/async.hpp"
#include "peer/host/host.hpp"
#include "peer/relays/server.hpp"
#include "src/remote/state.hpp"
#include "src/remote/tunnel.hpp"

namespace kestrun::shell {
class StateRegistry;
class EventSink;
}  // namespace kestrun::shell

namespace kestrun::remote {

namespace asio = boost::asio;

inline constexpr const char* kLogTarget = "kestrun_lib::remote";
inline constexpr const char* kNotStarted = "o controle remoto não iniciou: ";

// What a start uses besides the settings files. The defaults are the
// computer's own; tests listen on loopback and move the clock.
struct StartOptions {
  std::filesystem::path hostname_file = "/proc/sys/kernel/hostname";
  // Empty: the computer's local-network address.
  std::function<std::optional<asio::ip::tcp::endpoint>(std::uint16_t)> find_lan_ip;
  host::StartOptions host;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The quick tunnel's program, address check and waits (mode "auto").
  tunnel::WorkerOptions tunnel;
};

// What runs while remote control is on.
struct RunningHost {
  std::shared_ptr<host::Host> host;
  // Only when the application runs its own relay server.
  std::optional<relays::RelayServer> own_relay;
  // The tunnel's supervisor, with the own relay server only.
  async::Task<void> supervisor;
  // The loop that turns the host's events into the window's; it reads the
  // Remote state, so stopping waits for it.
  async::Task<void> event_loop;
};

// The name the computer shows to phones: the hostname file, else
// COMPUTERNAME, else HOSTNAME, trimmed; the first source that yields text
// decides, and empty text gives "Computador".
std::string computer_name(const std::filesystem::path& hostname_file);

// Writes ("1") or removes the marker. Error: "{marker path}: {system text}".
Result<void, std::string> set_enabled(bool on);

// Starts remote control unless it runs; the caller holds remote.host_mu.
// Error: "o controle remoto não iniciou: {why}" ({why} is kept in last_error).
asio::awaitable<Result<std::shared_ptr<host::Host>, std::string>> start(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events,
    std::optional<relays::RelayServer> relay_server = std::nullopt);

// Stops what runs; the caller holds remote.host_mu.
asio::awaitable<void> stop(Remote& remote, kestrun::shell::EventSink* events);

// At the application's exit, from a thread outside the runtime: takes the
// running host, if any, out of `remote` and stops it (each phone is closed
// with 0 "shutdown"), then stops the quick tunnel. Waits for that on the
// runtime, up to `limit`, so a stuck stop cannot hold the exit forever.
void stop_host(Remote& remote, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts the remote task on the runtime: takes the lock and starts.
void spawn_task(kestrun::shell::StateRegistry& states,
                std::shared_ptr<kestrun::shell::EventSink> events);

// The paired devices of devices.json; empty on any failure.
std::vector<devices::Device> read_devices_file();

// {enabled, running, hostName, devices, sessions, error}, in this order.
asio::awaitable<nlohmann::ordered_json> build_status(Remote& remote);

asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_enable(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, bool enabled);
asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_revoke(Remote& remote,
                                                                 std::string device_id);
asio::awaitable<CmdResult<nlohmann::json>> remote_emit(Remote& remote,
                                                       std::optional<std::uint64_t> session,
                                                       std::string event, nlohmann::json data);

}  // namespace kestrun::remote
