/*
 * Builds and checks two kinds of binary relay message, each a one-byte tag, a 32-byte key and a
 * body. A datagram's body is an opaque payload; a proof's body is a signature over a fixed label
 * followed by a nonce. Both sides of a proof form the signed bytes through proof_input, so a proof
 * verifies only against the nonce it was made for.
 */
#include "remote/relay_wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrun_remote::relay_wire {

std::vector<std::uint8_t> datagram(const Key& key, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + key.size() + payload.size());
  out.push_back(DATAGRAM);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> message) {
  // A message of 33 bytes is tag and key with an empty payload and is refused; 34 is the shortest
  // accepted.
  if (message.size() <= 1 + 32 || message[0] != DATAGRAM) return std::nullopt;
  if (message.size() - 1 - 32 > MAX_DATAGRAM) return std::nullopt;
  Datagram d;
  std::copy_n(message.begin() + 1, 32, d.key.begin());
  d.payload = message.subspan(1 + 32);
  return d;
}

std::vector<std::uint8_t> proof_input(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(PROOF_LABEL.begin(), PROOF_LABEL.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

std::vector<std::uint8_t> proof(const Key& claimed, std::span<const std::uint8_t, 32> secret_seed,
                                std::span<const std::uint8_t> nonce) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_seed.data());
  auto input = proof_input(nonce);
  std::array<std::uint8_t, SIGNATURE_LEN> sig{};
  crypto_sign_detached(sig.data(), nullptr, input.data(), input.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  std::vector<std::uint8_t> out;
  out.push_back(PROOF);
  // The claimed key is sent as given, not derived from the seed. If the two do not belong
  // together, verify_proof rejects the message.
  out.insert(out.end(), claimed.begin(), claimed.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::optional<Key> verify_proof(std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> nonce) {
  if (message.size() != 1 + 32 + SIGNATURE_LEN || message[0] != PROOF) return std::nullopt;
  ensure_sodium();
  Key key{};
  std::copy_n(message.begin() + 1, 32, key.begin());
  auto input = proof_input(nonce);
  if (crypto_sign_verify_detached(message.data() + 1 + 32, input.data(), input.size(),
                                  key.data()) != 0)
    return std::nullopt;
  return key;
}

}  // namespace kestrun_remote::relay_wire
