// The single consumer of a host's events: phone requests and pairing
// confirmations go to the interface and wait in Remote's tables for its
// answer; device and session changes are passed on; connections are logged.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "remote/async.hpp"
#include "remote/host.hpp"
#include "src/remote/state.hpp"

namespace kestrun_shell {
class EventSink;
}

namespace kestrun_lib::remote {

// An unanswered phone request is dropped once this old.
inline constexpr std::chrono::seconds kRequestMaxAge{150};

// Handles one event as the loop does (numbered with the next id).
void handle_host_event(Remote& remote, kestrun_shell::EventSink& events,
                       kestrun_remote::host::HostEvent event);

// Runs until the host and all its tasks are gone.
boost::asio::awaitable<void> event_loop(
    Remote& remote, std::shared_ptr<kestrun_shell::EventSink> events,
    kestrun_remote::async::Receiver<kestrun_remote::host::HostEvent> receiver);

}  // namespace kestrun_lib::remote
