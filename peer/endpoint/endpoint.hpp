// The peer-to-peer endpoint: QUIC v1 (ngtcp2) over UDP, with TLS 1.3 where
// both sides authenticate with raw Ed25519 public keys (RFC 7250) instead of
// certificates. An endpoint is addressed by its 32-byte public key.
//
//   Endpoint     a bound pair of UDP sockets (0.0.0.0:0 and [::]:0) with an
//                identity and its protocol ids (ALPN); accepts connections
//                naming one of them, and dials others by address and key
//   Incoming     a connection whose handshake is still running
//   Connection   an authenticated connection (connection.hpp)
//
// The endpoint keeps one link to every relay of its relay map
// (formats::RelaySetting, relays/client.hpp); a peer reached through a relay
// appears to the QUIC library under a synthetic address of its own, so a
// relayed connection is an ordinary path for it.
//
// Handshakes cost memory before the peer has proven anything, so they are
// bounded: at most MAX_HANDSHAKES in progress, MAX_HANDSHAKES_PER_ADDRESS from
// one address (state.hpp); the Initials of further peers are dropped and
// their retransmissions find room later. Past EndpointOptions::retry_from
// handshakes, a peer on a direct path gets a stateless Retry first, with a
// token sealed by a secret drawn at random for each endpoint, so that a
// flood from forged addresses costs no state at all. Peers behind a relay
// cannot forge their address (the relay tags each datagram with the
// sender's proven key), so they are only counted.
//
// Transport settings of every connection: idle time-out Timing::idle_timeout
// (15 s), keep-alive probes every Timing::keep_alive, at most 3 bidirectional
// streams opened by the peer at once and no unidirectional ones.
// Congestion control is EndpointOptions::congestion (BBR). Every packet
// leaves on the path the QUIC library chose for it, so a peer whose address
// changes (a NAT rebinding, another network) keeps its connection once the
// library has checked the new path; while the loss timer backs off, a probe
// still leaves every second where the congestion window has room (during a
// download it has none, and the library's own backed-off probe is the next
// packet; timers.cpp).
//
// Errors are values: connection-level failures are texts, stream failures are
// formats::StreamError. Handles are cheap to copy and safe to use from any
// thread; every operation is serialized by the endpoint's one mutex, which is
// never held while a caller's coroutine runs. Dropping the last handle of a
// connection closes it with code 0; dropping the last handle of an endpoint
// closes it at once (use close() for the graceful end).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/connection.hpp"
#include "peer/endpoint/secret_key.hpp"
#include "peer/formats/relay_setting.hpp"
#include "peer/formats/timing.hpp"

namespace kestrun::endpoint {

using formats::RelayEntry;
using formats::RelaySetting;
using formats::Timing;

// The state of one relay link of an endpoint.
struct RelayState {
  enum class Kind { Connecting, Connected, Ended };
  std::string url;
  Kind kind = Kind::Connecting;
  // Ended: the relay's refusal. Connecting: the last failure, if any.
  std::optional<std::string> error;
  bool operator==(const RelayState&) const = default;
};

// The congestion controllers the QUIC library offers.
enum class Congestion { Reno, Cubic, Bbr, Bbr2 };
std::string_view congestion_name(Congestion congestion);

// How an endpoint is built beyond its identity and relays.
struct EndpointOptions {
  // Bind the UDP sockets. Without them the endpoint reaches peers through its
  // relays only.
  bool direct = true;
  // Trust for https relays: this CA file instead of the system's.
  std::optional<std::string> relay_ca_file;
  // BBR v2 by measurement (bench/remote-network): a phone's radio link loses
  // datagrams at random, which the loss-based controllers take for
  // congestion and answer by sending less; the BBR family paces to the
  // bandwidth and round trip it measures. Of the two, v2 also bounds what it
  // keeps in flight when a bottleneck's queue overflows, where the first
  // keeps a home uplink's buffer full.
  Congestion congestion = Congestion::Bbr2;
  // From this many handshakes in progress on, a new peer on a direct path
  // must first prove that it receives at its address (a Retry round trip).
  // 0: every new peer.
  std::size_t retry_from = 8;
  // How long a Retry token stays good: one round trip needs far less.
  std::chrono::milliseconds retry_token_lifetime{10'000};
};

// An incoming connection before its handshake has completed.
class Incoming {
 public:
  Incoming() = default;
  // Completes the handshake: the connection, or the reason it failed.
  asio::awaitable<Result<Connection, std::string>> handshake();
  UdpAddress remote_address() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

class Endpoint {
 public:
  Endpoint() = default;

  Key public_key() const;
  // The bound sockets' addresses (0.0.0.0:port and, when the system has IPv6,
  // [::]:port).
  std::vector<UdpAddress> local_addresses() const;
  // The loopback address of the IPv4 socket, for tests and local tools.
  UdpAddress loopback_address() const;
  const RelaySetting& relay_setting() const;

  // The next incoming connection; nullopt once the endpoint is closing. An
  // endpoint without protocol ids never yields one.
  asio::awaitable<std::optional<Incoming>> accept();
  // Dials `address`, which must prove to own `expected_key`, with protocol id
  // `protocol`; waits for the handshake (at most the idle time-out).
  asio::awaitable<Result<Connection, std::string>> connect(UdpAddress address,
                                                           const Key& expected_key,
                                                           std::string_view protocol);
  // Dials the peer `expected_key` through the relay `relay_url` of the relay
  // map, once that relay's link is up (waiting at most the idle time-out).
  asio::awaitable<Result<Connection, std::string>> connect_relay(std::string relay_url,
                                                                 const Key& expected_key,
                                                                 std::string_view protocol);
  // The relay map. Inserting a present URL or removing an absent one changes
  // nothing.
  void insert_relay(const RelayEntry& entry);
  void remove_relay(const std::string& url);
  // The relay links' states, in relay-map order; ends when the endpoint closes.
  async::Watch<std::vector<RelayState>> relay_states() const;
  // How its connections' paced sending went so far: the write passes their
  // send quantum cut short, and of those the ones the pacing timer went on
  // with (rather than a packet's arrival or a new write). A pass that sent a
  // whole window at once cuts nothing; a pacing clock that never advances
  // leaves the rest to the next arrival.
  struct PacingCounts {
    std::uint64_t cut = 0;
    std::uint64_t resumed_by_timer = 0;
  };
  PacingCounts pacing_counts() const;
  // The endpoint's addresses: the URLs of the relays it is connected to (in
  // relay-map order), then its UDP sockets' addresses as "ip:port" texts.
  async::Watch<std::vector<std::string>> addresses() const;

  // Graceful close: every connection is closed with code 0 (the peers are
  // told), then waits until they have drained (at most Timing::drain_limit)
  // and closes the sockets. The endpoint accepts and dials nothing afterwards.
  asio::awaitable<void> close();

  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend Result<Endpoint, std::string> build_endpoint(asio::any_io_executor, const RelaySetting&,
                                                      std::vector<std::string>, const SecretKey&,
                                                      const Timing&, const EndpointOptions&);
  std::shared_ptr<detail::EndpointOwner> owner_;
};

// Builds and binds an endpoint with the given identity and protocol ids
// (possibly none: then it only dials). Error: the system's bind error text.
Result<Endpoint, std::string> build_endpoint(asio::any_io_executor executor,
                                             const RelaySetting& setting,
                                             std::vector<std::string> protocols,
                                             const SecretKey& secret, const Timing& timing = {},
                                             const EndpointOptions& options = {});

// Graceful close (Endpoint::close); the setting is not otherwise used.
asio::awaitable<void> close_endpoint(const RelaySetting& setting, Endpoint endpoint);

}  // namespace kestrun::endpoint
