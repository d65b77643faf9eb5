// SipHash with a configurable number of compression (C) and finalisation (D)
// rounds, in its 64-bit and 128-bit forms. The embedded file table hashes
// request paths with SipHash-1-3 (128-bit).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrun::shell {

struct SipHash128 {
  uint64_t h1 = 0;  // first output word (the low 8 bytes of the 16-byte digest)
  uint64_t h2 = 0;
};

namespace detail {

// b must be 1 to 63: at 0 the right shift would be by 64, which C++ leaves undefined.
inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Assembles the word byte by byte, so the result does not depend on the machine's byte order and p
// needs no alignment.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Absorbs the data and runs the D final rounds, but leaves folding the state into output words to
// the callers. `wide` changes two of the mixed-in constants, so the 128-bit form does not simply
// extend the 64-bit hash.
template <int C, int D>
SipState sip_compress(uint64_t k0, uint64_t k1, std::string_view data, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 13 bytes, whole is 8, and bytes 8 to 12 fill bits 0 to 39 under a top byte of 13.
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t i = whole; i < n; ++i) last |= uint64_t(p[i]) << (8 * (i - whole));
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= wide ? 0xee : 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s;
}

}  // namespace detail

template <int C, int D>
uint64_t siphash64(uint64_t k0, uint64_t k1, std::string_view data) {
  auto s = detail::sip_compress<C, D>(k0, k1, data, false);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
SipHash128 siphash128(uint64_t k0, uint64_t k1, std::string_view data) {
  auto s = detail::sip_compress<C, D>(k0, k1, data, true);
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // h1 must be read before this: the second word comes from the same state after one more change
  // and D further rounds.
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

inline SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view data) {
  return siphash128<1, 3>(k0, k1, data);
}

}  // namespace kestrun::shell
