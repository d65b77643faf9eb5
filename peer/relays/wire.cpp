/*
 * Turns keys and payloads into relay messages and back, and makes and checks the signature by
 * which a client proves its key. Parsed payloads are views into the message they came from, so
 * they are valid only while its bytes are. proof() and verify_proof() both sign or check the
 * output of proof_input(), so a change there affects both sides at once.
 */
#include "peer/relays/wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrun::relays {

std::vector<std::uint8_t> datagram(const Key& key, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + key.size() + payload.size());
  out.push_back(DATAGRAM);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The size is tested first, which keeps message[0] in range. An empty payload is refused: the
// shortest accepted message is 34 bytes and the longest 1 + 32 + 1500 = 1533.
std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> message) {
  if (message.size() <= 1 + 32 || message[0] != DATAGRAM) return std::nullopt;
  if (message.size() - 1 - 32 > MAX_DATAGRAM) return std::nullopt;
  Datagram d;
  std::copy_n(message.begin() + 1, 32, d.key.begin());
  d.payload = message.subspan(1 + 32);
  return d;
}

// The vector is cleared first, so a caller can reuse one across messages.
bool parse_datagrams(std::span<const std::uint8_t> message, std::vector<Datagram>& out) {
  out.clear();
  if (message.empty()) return false;
  if (message[0] == DATAGRAM) {
    auto single = parse_datagram(message);
    if (single) out.push_back(*single);
    return single.has_value();
  }
  if (message[0] != DATAGRAMS) return false;
  std::size_t at = 1;
  while (at < message.size()) {
    // Compares the bytes left, which cannot wrap because at never exceeds the size.
    if (message.size() - at < 32 + 2) break;
    Datagram d;
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 32, d.key.begin());
    // Big-endian: 0x05 0xDC gives 5 * 256 + 220 = 1500.
    std::size_t len = std::size_t{message[at + 32]} << 8 | message[at + 33];
    at += 32 + 2;
    if (len == 0 || len > MAX_DATAGRAM || message.size() - at < len) break;
    d.payload = message.subspan(at, len);
    at += len;
    out.push_back(d);
  }
  if (at != message.size() || out.empty()) {
    out.clear();
    return false;
  }
  return true;
}

// Takes a whole single message and repacks it without its type byte. The batch's own type byte is
// written with the first datagram, so a first payload of 1200 bytes makes 1235 bytes and a second
// adds 1234. The size is worked out before anything is written, so a refusal leaves the batch as
// it was.
bool Batch::add(std::span<const std::uint8_t> single) {
  auto d = parse_datagram(single);
  if (!d) return false;
  std::size_t grown = (bytes_.empty() ? 1 : bytes_.size()) + 32 + 2 + d->payload.size();
  if (grown > MESSAGE_LIMIT) return false;
  if (bytes_.empty()) bytes_.push_back(DATAGRAMS);
  bytes_.insert(bytes_.end(), d->key.begin(), d->key.end());
  bytes_.push_back(static_cast<std::uint8_t>(d->payload.size() >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(d->payload.size()));
  bytes_.insert(bytes_.end(), d->payload.begin(), d->payload.end());
  ++count_;
  return true;
}

// The label comes first, then the nonce: 21 + 32 = 53 bytes for a full nonce.
std::vector<std::uint8_t> proof_input(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(PROOF_LABEL.begin(), PROOF_LABEL.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

// The claimed key is not compared with the one derived from the seed. If they differ, the message
// is still built but verify_proof() rejects it.
std::vector<std::uint8_t> proof(const Key& claimed, std::span<const std::uint8_t, 32> secret_seed,
                                std::span<const std::uint8_t> nonce) {
  formats::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_seed.data());
  auto input = proof_input(nonce);
  std::array<std::uint8_t, SIGNATURE_LEN> sig{};
  crypto_sign_detached(sig.data(), nullptr, input.data(), input.size(), sk.data());
  // Wipes the secret key with a call the compiler may not optimize away, as it might a plain
  // memset.
  sodium_memzero(sk.data(), sk.size());
  std::vector<std::uint8_t> out;
  out.push_back(PROOF);
  out.insert(out.end(), claimed.begin(), claimed.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

// Checks the signature under the key named in the message itself, so success shows possession of
// that key and nothing about whether it is welcome. The exact size, 97 bytes, is required before
// any fixed offset is read.
std::optional<Key> verify_proof(std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> nonce) {
  if (message.size() != 1 + 32 + SIGNATURE_LEN || message[0] != PROOF) return std::nullopt;
  formats::ensure_sodium();
  Key key{};
  std::copy_n(message.begin() + 1, 32, key.begin());
  auto input = proof_input(nonce);
  if (crypto_sign_verify_detached(message.data() + 1 + 32, input.data(), input.size(),
                                  key.data()) != 0)
    return std::nullopt;
  return key;
}

}  // namespace kestrun::relays
