// Opening and cancelling a pairing from the interface. The pairing itself
// runs as the host's pairing task; the user's answer comes back through
// remote_pair_answer (state.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "src/remote/state.hpp"

namespace kestrun::shell {
class EventSink;
}

namespace kestrun::remote {

inline constexpr const char* kNoAddress =
    "o computador ainda não tem endereço para o celular: espere o túnel abrir ou ligue o "
    "computador a uma rede local";
inline constexpr const char* kSwitchedOff = "o controle remoto foi desligado";

// Switches remote control on (marker and start), cancels the open pairing
// and opens a new one. Answers {display, qrOnly, expiresInMs, qrSize,
// qrModules} in this order.
boost::asio::awaitable<CmdResult<nlohmann::ordered_json>> remote_pair_begin(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events);

// Cancels the open pairing, if any. Answers null.
boost::asio::awaitable<CmdResult<nlohmann::json>> remote_pair_cancel(Remote& remote);

}  // namespace kestrun::remote
