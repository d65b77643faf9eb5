// The peer-to-peer endpoint: QUIC v1 (ngtcp2) over UDP, with TLS 1.3 where
// both sides authenticate with raw Ed25519 public keys (RFC 7250) instead of
// certificates. An endpoint is addressed by its 32-byte public key.
//
//   Endpoint     a bound pair of UDP sockets (0.0.0.0:0 and [::]:0) with an
//                identity and its protocol ids (ALPN); accepts connections
//                naming one of them, and dials others by address and key
//   Incoming     a connection whose handshake is still running
//   Connection   an authenticated connection: the peer's key, bidirectional
//                streams, close with a code and a reason, the close state,
//                the TLS exporter
//   SendStream / RecvStream
//                the two halves of a stream, with awaitable write_all and
//                read_exact (so proto::read_frame / write_frame run on them)
//
// Transport settings of every connection: idle time-out Timing::idle_timeout
// (15 s), keep-alive probes every Timing::keep_alive, at most 3 bidirectional
// streams opened by the peer at once and no unidirectional ones. Flow-control
// credit goes back to the peer as the reader consumes the bytes, so a reader
// that stops reading stops its sender instead of growing a buffer. Streams of
// a higher priority (0 by default) are sent before those of a lower one (-1).
//
// Errors are values: connection-level failures are texts, stream failures are
// proto::StreamError. Handles are cheap to copy and safe to use from any
// thread; every operation is serialized by the endpoint's one mutex, which is
// never held while a caller's coroutine runs. Dropping the last handle of a
// connection closes it with code 0; dropping the last handle of an endpoint
// closes it at once (use close() for the graceful end).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "remote/async.hpp"
#include "remote/keys.hpp"
#include "remote/proto.hpp"
#include "remote/timing.hpp"
#include "src/core/result.hpp"

namespace kestrun_remote::net {

namespace asio = boost::asio;
using kestrun_lib::Result;
using proto::StreamError;
using UdpAddress = asio::ip::udp::endpoint;

// An Ed25519 secret key: the 32-byte seed of RFC 8032. Wiped when dropped.
struct SecretKey {
  std::array<std::uint8_t, 32> seed{};
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, 32> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  // A fresh key from the operating system's secure generator.
  static SecretKey generate();
  Key public_key() const;
};

// The relays of an endpoint. The endpoint keeps one link to every relay of
// its relay map (relay_client.hpp); a peer reached through a relay appears to
// the QUIC library under a synthetic address of its own, so a relayed
// connection is an ordinary path for it.
struct RelayEntry {
  std::string url;                         // serialized relay URL
  std::optional<std::string> token;        // presented to that relay server
  std::optional<std::uint16_t> quic_port;  // only for the package's public relays
  bool operator==(const RelayEntry&) const = default;
};
struct RelaySetting {
  struct Server {  // the user's own relay server (relay.json)
    std::string url;
    std::string token;
    bool operator==(const Server&) const = default;
  };
  struct Relays {  // the application's own relay server(s)
    std::vector<std::string> urls;
    std::optional<std::string> token;
    bool operator==(const Relays&) const = default;
  };
  std::variant<Server, Relays> value = Relays{};
  bool operator==(const RelaySetting&) const = default;
};

// How a connection ended, or that it has not.
struct CloseState {
  enum class Kind {
    Open,             // still open
    TimedOut,         // nothing arrived for the idle time-out
    ClosedByUs,       // we closed it (code and reason are ours)
    PeerApplication,  // the peer closed it with an application code and reason
    Error,            // anything else; reason holds the library's text
  };
  Kind kind = Kind::Open;
  std::uint64_t code = 0;
  std::string reason;
  bool is_open() const { return kind == Kind::Open; }
  bool operator==(const CloseState&) const = default;
};
// One line for logs and error texts, such as "closed by the peer: 403 unpaired".
std::string describe(const CloseState& state);

// A way to the peer: a direct UDP path, or a relay (then `remote` is the
// synthetic address the QUIC library sees and `relay_url` names the relay).
struct Path {
  enum class Kind { Direct, Relay };
  Kind kind = Kind::Direct;
  UdpAddress remote;
  std::string relay_url;
  bool operator==(const Path&) const = default;
};

// The state of one relay link of an endpoint.
struct RelayState {
  enum class Kind { Connecting, Connected, Ended };
  std::string url;
  Kind kind = Kind::Connecting;
  // Ended: the relay's refusal. Connecting: the last failure, if any.
  std::optional<std::string> error;
  bool operator==(const RelayState&) const = default;
};

// How an endpoint is built beyond its identity and relays.
struct EndpointOptions {
  // Bind the UDP sockets. Without them the endpoint reaches peers through its
  // relays only.
  bool direct = true;
  // Trust for https relays: this CA file instead of the system's.
  std::optional<std::string> relay_ca_file;
};

namespace detail {
struct EndpointCore;
struct ConnCore;
struct ConnHandle;
struct EndpointOwner;
struct StreamCore;
}  // namespace detail

// The receiving half of a stream.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Fills the whole buffer, or fails: Kind::EndOfStream when the peer
  // finished the stream first, Kind::Stream when it reset the stream or the
  // connection ended.
  asio::awaitable<Result<void, StreamError>> read_exact(std::span<std::uint8_t> buffer);
  // Some bytes (at least one), or 0 once the peer finished the stream.
  asio::awaitable<Result<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer);
  // Tells the peer to stop sending (with `code`); nothing more is read.
  void release(std::uint64_t code = 0);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> stream);
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

// The sending half of a stream. Dropping it finishes the stream when it was
// neither finished nor reset.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues every byte (waiting while the send buffer is full), or fails when
  // the stream or the connection can no longer carry them.
  asio::awaitable<Result<void, StreamError>> write_all(std::span<const std::uint8_t> bytes);
  // Higher values go first; the default is 0.
  void set_priority(int priority);
  int priority() const;
  // Ends the stream normally after the bytes already queued.
  Result<void, StreamError> finish();
  // Ends the stream abruptly; the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> stream);
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  // The peer's public key, as proven in the handshake.
  Key remote_key() const;
  // The protocol id both sides agreed on.
  std::string protocol() const;

  // Opens a bidirectional stream, waiting while the peer allows no more. The
  // peer learns of it with the first bytes sent on it.
  asio::awaitable<Result<BiStream, std::string>> open_bi();
  // The next bidirectional stream the peer opened; fails once the connection
  // has closed.
  asio::awaitable<Result<BiStream, std::string>> accept_bi();
  // Unidirectional streams are not part of the protocol: peers allow none, so
  // this fails at once with the library's refusal.
  Result<SendStream, std::string> open_uni();

  // Closes at once with an application code and reason; later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Open, or how it ended.
  CloseState close_state() const;
  // Waits until the connection is closed, and says how.
  asio::awaitable<CloseState> closed() const;

  // TLS 1.3 keying-material exporter (RFC 8446 section 7.5).
  Result<std::vector<std::uint8_t>, std::string> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const;

  std::vector<Path> paths() const;
  std::optional<Path> selected_path() const;

  explicit operator bool() const { return handle_ != nullptr; }
  bool operator==(const Connection& o) const { return handle_ == o.handle_; }

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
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

// The relay map of a setting: one entry per distinct URL, in order.
std::vector<RelayEntry> relay_map(const RelaySetting& setting);

// The mode-dependent part of the host's network options. No public service
// speaks our relay protocol, so the publication URLs and public relays are
// settings, empty unless configured; mode "lan" uses neither.
struct NetOptionsPart {
  std::vector<std::string> publish_urls;
  std::vector<RelayEntry> public_relays;
};
NetOptionsPart net_options(bool auto_mode, const NetOptionsPart& configured = {});

// "direct" when the selected path goes to an IP address, "relay" when it goes
// through a relay, "unknown" without a selected path.
std::string_view path_kind(const Connection& connection);

// The relay test: a temporary endpoint with a fresh key and `server` as its
// only relay; success once its link is up.
struct RelayTestError {
  enum class Kind { Refused, NoResponse, Closed, Build };
  Kind kind;
  std::string text;  // "o servidor recusou o token", "o servidor não respondeu",
                     // "o endpoint de teste fechou", or the build error
};
asio::awaitable<Result<void, RelayTestError>> test_relay(RelaySetting::Server server,
                                                         const Timing& timing = {},
                                                         EndpointOptions options = {});

}  // namespace kestrun_remote::net
