// The single consumer of a host's events: phone requests and pairing
// confirmations go to the interface and wait in Remote's tables for its
// answer; device and session changes are passed on; connections are logged.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "peer/async/async.hpp"
#include "peer/host/host.hpp"
#include "src/remote/state.hpp"

namespace kestrun::shell {
class EventSink;
}

namespace kestrun::remote {

// An unanswered phone request is dropped once this old.
inline constexpr std::chrono::seconds kRequestMaxAge{150};

// Handles one event as the loop does (numbered with the next id).
void handle_host_event(Remote& remote, kestrun::shell::EventSink& events, host::HostEvent event);

// Runs until the host and all its tasks are gone.
boost::asio::awaitable<void> event_loop(Remote& remote,
                                        std::shared_ptr<kestrun::shell::EventSink> events,
                                        async::Receiver<host::HostEvent> receiver);

}  // namespace kestrun::remote
