/*
 * Turns the worker's reports and an expired grace time into the tunnel state passed to
 * set_tunnel_state(). handle() starts, shortens or clears the deadline as reports come in; the
 * owner reads it through deadline() and calls deadline_passed() once it is due. That call sets
 * reserve_, which stays set until an Up report with a readable address arrives.
 */
#include "src/remote/tunnel_states.hpp"

#include <boost/url/parse.hpp>

#include "core/log/log.hpp"
#include "peer/formats/web_url.hpp"

namespace kestrun::remote {

TunnelStates::TunnelStates(Remote& remote, kestrun::shell::EventSink* events, HostUpdate host,
                           bool tunnel, Clock::time_point now, Clock::duration grace)
    : remote_(remote), events_(events), host_(std::move(host)), grace_(grace) {
  if (tunnel) deadline_ = now + grace_;
}

void TunnelStates::store(const char* word, std::optional<std::string> error, bool expired) {
  if (error && error->empty()) error.reset();
  // In reserve the progress words are replaced, so new attempts in the background still show
  // "reserve"; their error and expired flag go through.
  set_tunnel_state(
      remote_, events_,
      TunnelState{reserve_ ? kTunnelReserve : word, std::nullopt, std::move(error), expired});
}

void TunnelStates::handle(const TunnelEvent& event, Clock::time_point now) {
  using Kind = TunnelEvent::Kind;
  switch (event.kind) {
    case Kind::Downloading:
      store(kTunnelDownloading, std::nullopt, false);
      return;
    case Kind::Starting:
      store(kTunnelStarting, std::nullopt, false);
      return;
    case Kind::Retrying:
      // A running deadline is not moved: with 120 s of grace, failures at 0 s and 50 s still end
      // at 120 s, so repeated retries can't postpone the fall-back.
      if (!deadline_) deadline_ = now + grace_;
      store(kTunnelStarting, event.error, false);
      return;
    case Kind::Failed:
      if (!event.expired && event.retry) {
        if (!deadline_) deadline_ = now + grace_;
      } else {
        deadline_ = now;  // given up on: the fall-back follows at once
      }
      store(kTunnelStarting, event.error, event.expired);
      return;
    case Kind::Up: {
      auto parsed = formats::parse_web_url(event.url);
      if (!parsed) return;
      std::string host;
      if (auto uri = boost::urls::parse_absolute_uri(parsed->href)) {
        host = std::string(uri->encoded_host());
      }
      // The host is switched before the state says "up", so the address is in use by the time it
      // is announced.
      if (host_) host_(parsed->href);
      deadline_.reset();
      reserve_ = false;
      KLOG_INFO("remote", "remote.tunnel", {{"state", "up"}, {"host", host}});
      set_tunnel_state(remote_, events_, TunnelState{kTunnelUp, host, std::nullopt, false});
      return;
    }
  }
}

void TunnelStates::deadline_passed() {
  deadline_.reset();
  // A retry during reserve sets a new deadline; when that one passes there is nothing left to
  // switch.
  if (reserve_) return;
  if (host_) host_(std::nullopt);
  reserve_ = true;
  KLOG_WARN("remote", "remote.tunnel", {{"state", "reserve"}});
  TunnelState last = remote_.tunnel_state_copy();
  set_tunnel_state(remote_, events_,
                   TunnelState{kTunnelReserve, last.host, last.error, last.expired});
}

}  // namespace kestrun::remote
