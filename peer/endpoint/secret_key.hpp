// The identity of an endpoint: an Ed25519 secret key.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "peer/formats/keys.hpp"

namespace kestrun::endpoint {

using formats::Key;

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

}  // namespace kestrun::endpoint
