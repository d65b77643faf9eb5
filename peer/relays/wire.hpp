// The relay protocol's messages, shared by the relay service and the relay
// client of the endpoint (docs/remote-protocol.md, "Relays").
//
// A client opens a WebSocket on the relay URL. Every message is binary and
// starts with one type byte:
//
//   challenge  server -> client   0x10, 32-byte nonce
//   proof      client -> server   0x11, 32-byte public key, 64-byte Ed25519
//                                 signature over PROOF_LABEL || nonce
//   admitted   server -> client   0x12
//   denied     server -> client   0x13, UTF-8 reason; the server then closes
//   datagram   both ways          0x01, 32-byte peer key, one QUIC datagram
//                                 (to the client: the sender's key; to the
//                                 server: the receiver's key)
//   datagrams  both ways          0x02, then for each datagram: 32-byte peer
//                                 key, 2-byte big-endian length, the datagram
//
// A side sends "datagrams" only to a peer that announced it reads them: the
// client offers the WebSocket subprotocol BATCH_PROTOCOL, the server names it
// in its answer. A writer that finds several datagrams queued sends them as
// one message; one alone still goes as "datagram".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/formats/keys.hpp"

namespace kestrun::relays {

using formats::Key;

inline constexpr std::uint8_t DATAGRAM = 0x01;
inline constexpr std::uint8_t DATAGRAMS = 0x02;
inline constexpr std::uint8_t CHALLENGE = 0x10;
inline constexpr std::uint8_t PROOF = 0x11;
inline constexpr std::uint8_t ADMITTED = 0x12;
inline constexpr std::uint8_t DENIED = 0x13;

inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;
// Signed together with the nonce, so that the signature serves nothing else.
inline constexpr std::string_view PROOF_LABEL = "kestrun-relay-proof-1";
// The largest QUIC datagram a relay carries.
inline constexpr std::size_t MAX_DATAGRAM = 1500;
// The subprotocol by which both sides announce that they read batches.
inline constexpr std::string_view BATCH_PROTOCOL = "kestrun-relay-batch";
// The largest message either side sends or reads.
inline constexpr std::size_t MESSAGE_LIMIT = 64 * 1024;
// WebSocket close code after a denial.
inline constexpr std::uint16_t CLOSE_DENIED = 4403;
// Outgoing messages a relay connection may queue before new ones are dropped,
// as a full socket buffer drops UDP datagrams.
inline constexpr std::size_t QUEUE_LIMIT = 1024;

// A datagram message: the type byte, the key, the payload.
std::vector<std::uint8_t> datagram(const Key& key, std::span<const std::uint8_t> payload);

struct Datagram {
  Key key{};
  std::span<const std::uint8_t> payload;
};
// nullopt unless `message` is a well-formed datagram message.
std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> message);

// Every datagram of a "datagram" or "datagrams" message, in order; false
// (with `out` cleared) unless the whole message is well formed.
bool parse_datagrams(std::span<const std::uint8_t> message, std::vector<Datagram>& out);

// Builds a "datagrams" message from queued "datagram" messages.
class Batch {
 public:
  // Adds one "datagram" message; false (adding nothing) when the batch would
  // grow past MESSAGE_LIMIT or the message is not a datagram.
  bool add(std::span<const std::uint8_t> single);
  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void clear() {
    bytes_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// The bytes a client signs for `nonce`.
std::vector<std::uint8_t> proof_input(std::span<const std::uint8_t> nonce);
// A proof message for `nonce` signed with the Ed25519 seed `secret_seed`,
// claiming the key `claimed` (the seed's own public key in every honest use).
std::vector<std::uint8_t> proof(const Key& claimed, std::span<const std::uint8_t, 32> secret_seed,
                                std::span<const std::uint8_t> nonce);
// The key of a proof message whose signature over `nonce` verifies; nullopt
// otherwise.
std::optional<Key> verify_proof(std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> nonce);

}  // namespace kestrun::relays
