// The tunnel's supervisor: one task per run of remote control on the
// application's own relay server. It turns the tunnel worker's reports into
// the tunnel state, gives the tunnel a grace time before falling back to
// "reserve", hands the tunnel's address to the host's relay switch and once a
// period logs the requests the relay server's gate refused.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "peer/formats/timing.hpp"
#include "peer/host/host.hpp"
#include "peer/relays/server.hpp"
#include "src/remote/state.hpp"
#include "src/remote/tunnel_event.hpp"

namespace kestrun::remote {

// Runs until aborted. `tunnel` is the worker's event queue (none in mode
// "lan": then only the refusals are reported). The grace time and the
// report period are Timing::tunnel_grace and Timing::tunnel_report.
boost::asio::awaitable<void> supervise_tunnel(Remote& remote,
                                              std::shared_ptr<kestrun::shell::EventSink> events,
                                              std::shared_ptr<host::Host> host,
                                              relays::RelayServer relay,
                                              std::optional<TunnelEvents> tunnel,
                                              formats::Timing timing);

}  // namespace kestrun::remote
