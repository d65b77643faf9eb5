// An authenticated connection of the endpoint (endpoint.hpp) and the two
// halves of its streams.
//
//   Connection   the peer's key, bidirectional streams, close with a code and
//                a reason, the close state, the TLS exporter
//   SendStream / RecvStream
//                the two halves of a stream, with awaitable write_all and
//                read_exact (so formats::read_frame / write_frame run on them)
//
// Flow-control credit goes back to the peer as the reader consumes the bytes,
// so a reader that stops reading stops its sender instead of growing a
// buffer. Streams of a higher priority (0 by default) are sent before those
// of a lower one (-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/result.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/proto.hpp"

namespace kestrun::endpoint {

namespace asio = boost::asio;
using formats::Key;
using formats::StreamError;
using kestrun::Result;
using UdpAddress = asio::ip::udp::endpoint;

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

namespace detail {
struct EndpointState;
struct ConnectionState;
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

// "direct" when the selected path goes to an IP address, "relay" when it goes
// through a relay, "unknown" without a selected path.
std::string_view path_kind(const Connection& connection);

}  // namespace kestrun::endpoint
