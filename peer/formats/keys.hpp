// 32-byte endpoint keys, their text forms, and the small byte helpers that the
// pairing, the allow list and the host share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::formats {

using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept;
};

// 64 lowercase hexadecimal digits, two per byte in byte order.
std::string key_hex(std::span<const std::uint8_t, 32> key);

// Lowercase hex of any byte string.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Even number of ASCII characters, each pair a byte in base 16 (either case);
// anything else gives nothing. The length of the result is not checked.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A device id read as a key: 64 lowercase hex digits, or 52 characters of
// RFC 4648 base 32 (either case, no padding) decoding to exactly 32 bytes.
std::optional<Key> parse_key_text(std::string_view text);

// Initializes libsodium once (aborts when the system offers no randomness).
void ensure_sodium();

// Bytes from the operating system's secure generator.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace kestrun::formats
