#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kestrun {

namespace {
// Length of the valid sequence starting at i, or 0 when it is invalid; on an
// invalid start `bad` is set to the length of the maximal invalid subpart.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  if (k == need + 1) return need + 1;
  bad = k;  // the lead byte plus the continuation bytes that were fine
  return 0;
}

// Past the ASCII from `i` on, eight bytes at a time: text here (names, terminal
// and agent output) is mostly ASCII. Stops before the first eight bytes that
// hold a byte above 0x7F, or when fewer than eight are left.
size_t skip_ascii_words(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  return i;
}
}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i = skip_ascii_words(s, i);
    if (i == s.size()) break;
    size_t bad = 0;
    size_t n = valid_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

Utf8Scan utf8_scan(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i = skip_ascii_words(s, i);
    if (i >= s.size()) break;
    size_t bad = 0;
    size_t n = valid_sequence(s, i, bad);
    if (n) {
      i += n;
      continue;
    }
    // Invalid here. Only a lead byte whose good continuation bytes run up to
    // the very end can still become a character.
    unsigned char lead = static_cast<unsigned char>(s[i]);
    bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
    return {i, lead_ok && i + bad == s.size()};
  }
  return {s.size(), false};
}

}  // namespace kestrun
