// Changing how phones reach the computer: the mode of mode.json (local
// network only, or with the quick tunnel) and the user's own relay server of
// relay.json. A change that alters the effective setup tells the connected
// phones where to go, waits a little for them to move, restarts remote
// control and names the paired phones that will have to pair again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "peer/async/async.hpp"
#include "peer/formats/settings.hpp"
#include "peer/host/host.hpp"
#include "peer/relays/server.hpp"
#include "src/remote/state.hpp"

namespace kestrun::shell {
class EventSink;
}

namespace kestrun::remote {

// A phone that follows a change closes its connection with this code.
inline constexpr std::uint64_t kMovedCode = 308;

// The effective way phones reach the computer: the user's own relay server
// while relay.json holds one, else the mode of mode.json. The local-network
// port is not part of it.
struct ConnectionSetup {
  std::variant<formats::Mode, formats::RelayInfo> value;
  bool own_server() const { return value.index() == 1; }
  bool operator==(const ConnectionSetup&) const = default;
};

// From the two files in <config_dir>/remote; relay.json's error text fails it.
Result<ConnectionSetup, std::string> current_setup();

// Sends the event to every connected phone and waits until `limit` for them to
// close with kMovedCode. The ids of the phones that did, sorted, each once.
boost::asio::awaitable<std::vector<std::string>> announce_move(host::Host& host,
                                                               const std::string& event,
                                                               const nlohmann::json& data,
                                                               std::chrono::milliseconds limit);

// The application's relay server for a mode setup: the running one handed
// over, else a new one; none when a new one does not start (logged).
std::optional<relays::RelayServer> prepare_relay_server(Remote& remote,
                                                        boost::asio::any_io_executor executor,
                                                        std::optional<relays::RelayServer> running);

// Brings remote control in line with `after`; the caller holds remote.host_mu
// (`held`). Returns the names of the paired phones that must pair again.
boost::asio::awaitable<std::vector<std::string>> apply_setup_change(
    Remote& remote, const async::AsyncMutex::Guard& held,
    std::shared_ptr<kestrun::shell::EventSink> events,
    const Result<ConnectionSetup, std::string>& before, const ConnectionSetup& after);

// The three commands that change the setup. Answers, in this order:
// {view, status, pairAgain} and {relay, status, pairAgain}.
boost::asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_mode_set(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, std::string mode);
boost::asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_relay_set(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, std::string url,
    std::string token);
boost::asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_relay_clear(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events);

}  // namespace kestrun::remote
