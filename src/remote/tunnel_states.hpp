// How the tunnel's supervisor turns the worker's reports and the grace time
// into the TunnelState the interface sees. The supervisor task owns one and
// passes it the time; the host's relay switch is handed in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "src/remote/state.hpp"
#include "src/remote/tunnel_event.hpp"

namespace kestrun::remote {

class TunnelStates {
 public:
  using Clock = std::chrono::steady_clock;
  // Given the tunnel's URL when it came up, none when it is given up on;
  // returns once the host has applied it.
  using HostUpdate = std::function<void(const std::optional<std::string>& url)>;

  static constexpr Clock::duration kGrace = std::chrono::seconds(120);

  // `tunnel`: a worker was started (the grace time runs from `now`).
  TunnelStates(Remote& remote, kestrun::shell::EventSink* events, HostUpdate host, bool tunnel,
               Clock::time_point now, Clock::duration grace = kGrace);

  void handle(const TunnelEvent& event, Clock::time_point now);
  // The grace time is over: the host is told there is no tunnel address and
  // the state becomes "reserve", keeping the last error.
  void deadline_passed();

  // When deadline_passed is due; none while no grace time runs.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool reserve() const { return reserve_; }

 private:
  void store(const char* word, std::optional<std::string> error, bool expired);

  Remote& remote_;
  kestrun::shell::EventSink* events_;
  HostUpdate host_;
  Clock::duration grace_;
  std::optional<Clock::time_point> deadline_;
  bool reserve_ = false;
};

}  // namespace kestrun::remote
