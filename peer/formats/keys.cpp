/*
 * Converts keys and other byte strings to and from text, hashes keys for lookup tables and
 * supplies random bytes through libsodium. parse_key_text chooses the form by length alone: 64
 * characters go through decode_hex, 52 through base32_value. Malformed text gives an empty
 * optional, never a partial result. Only the random bytes depend on ensure_sodium, which
 * random_bytes calls itself.
 */
#include "peer/formats/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/text/hex.hpp"

namespace kestrun::formats {

namespace {

using kestrun::hex_value;

// Letters give 0 to 25 and the digits 2 to 7 give 26 to 31. Everything else, padding included,
// gives -1.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; -1 means no usable randomness.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  // Keys are public keys: uniformly distributed, so any 8 bytes hash well.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string key_hex(std::span<const std::uint8_t, 32> key) {
  return to_hex(key);
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<Key> parse_key_text(std::string_view text) {
  Key key{};
  if (text.size() == 64) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    // The length is even and each digit was checked, so the result can be dereferenced.
    auto bytes = decode_hex(text);
    std::memcpy(key.data(), bytes->data(), 32);
    return key;
  }
  if (text.size() == 52) {
    // 52 * 5 = 260 bits: 256 bits of key and 4 trailing bits that must be zero.
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
      int v = base32_value(c);
      if (v < 0) return std::nullopt;
      acc = (acc << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        // Characters worth 1 and 2 make acc 34 with 10 bits: the byte is 34 >> 2 = 8, and the low
        // 2 bits stay for the next one.
        key[n++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    }
    // Refusing non-zero trailing bits leaves each key a single base 32 spelling, apart from case.
    if (n != 32 || acc != 0) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace kestrun::formats
