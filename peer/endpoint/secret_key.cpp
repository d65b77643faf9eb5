/*
 * Creates, copies in and wipes the 32-byte seed; the public key is derived from it at each call,
 * so the seed is all that is stored.
 */
#include "peer/endpoint/secret_key.hpp"

#include <sodium.h>

#include <algorithm>

namespace kestrun::endpoint {

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), seed.begin());
}
SecretKey::~SecretKey() {
  sodium_memzero(seed.data(), seed.size());
}
SecretKey SecretKey::generate() {
  SecretKey k;
  formats::random_bytes(k.seed);
  return k;
}
Key SecretKey::public_key() const {
  formats::ensure_sodium();
  Key pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // libsodium's expanded secret key contains the seed, so this copy is wiped too.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

}  // namespace kestrun::endpoint
