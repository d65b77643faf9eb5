// The client side of the relay protocol (wire.hpp): one link per relay
// of an endpoint's relay map. A link dials the relay's WebSocket (https
// relays with their certificate and host name verified), presents its token
// as "Authorization: Bearer", proves the endpoint's key, and then carries
// QUIC datagrams by key. Network and TLS failures are retried with a growing
// pause; only the relay's refusal ends a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/timing.hpp"
#include "peer/relays/wire.hpp"

namespace kestrun::relays {

namespace asio = boost::asio;

struct Dial {
  std::string url;                                           // http(s) relay URL, query kept
  std::optional<std::string> token;                          // sent as "Authorization: Bearer"
  std::vector<std::pair<std::string, std::string>> headers;  // further fields (tests)
  std::optional<std::filesystem::path> ca_file;  // https trust: this file, else the system's
  std::chrono::milliseconds connect_limit{10'000};
  bool batches = true;  // offer to read batches (off: as a client that cannot)
};

enum class LinkState { Connecting, Connected, Ended };

struct LinkCallbacks {
  // Datagrams that arrived together, each with the peer that sent it. Runs
  // on the link's strand.
  std::function<void(std::span<const Datagram> datagrams)> datagrams;
  // A state change; `error` is set for Ended (the refusal's text) and, while
  // Connecting, holds the last failure.
  std::function<void(LinkState, const std::optional<std::string>& error)> state;
};

class Link {
 public:
  // Starts dialling at once. `seed` is the endpoint's Ed25519 secret seed.
  static std::shared_ptr<Link> start(asio::any_io_executor executor, Dial dial,
                                     std::array<std::uint8_t, 32> seed, LinkCallbacks callbacks);
  ~Link();
  // Queues a datagram for `to`; dropped when the link is down or its queue full.
  void send(const Key& to, std::span<const std::uint8_t> payload);
  // Ends the link for good; no callback runs once this returns... except one
  // already running on the link's strand.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// One dial and proof, for tests and checks: true when admitted, false when
// refused, an error text when the relay could not be reached. Signs the
// challenge with `seed` while claiming `claimed`.
asio::awaitable<kestrun::Result<bool, std::string>> probe(Dial dial, Key claimed,
                                                          std::array<std::uint8_t, 32> seed);

}  // namespace kestrun::relays
