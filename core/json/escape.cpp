#include "core/json/escape.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrun {

namespace {
// Whether any of the 8 bytes in `w` needs escaping in JSON (a control byte,
// a quote or a backslash); lets the plain runs of a line go 8 bytes at a time.
inline bool word_has_special(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The length of the run of plain bytes at the front of [p, p + n), checked
// 16 bytes at a time; may stop early at a block that holds a special byte.
}  // namespace

std::size_t json_plain_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space_minus_one = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, space_minus_one), v);
    __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(special) != 0) return i;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    if (word_has_special(load_word(p + i))) return i;
  }
  return i;
}

// Appends `text` JSON-escaped (quote, backslash and control characters;
// everything else, non-ASCII included, as it is).
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (std::size_t plain = json_plain_prefix(p + i, n - i)) {
      i += plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
  out.append(p + run, n - run);
}

void append_json_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

namespace {

// The length of the run of ASCII bytes at the front of [p, p + n).
std::size_t ascii_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    if (load_word(p + i) & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The character that starts at p[0] (a non-ASCII lead byte) and its length
// in bytes; {U+FFFD, 1} when the bytes there are not a valid character.
std::pair<std::uint32_t, std::size_t> decode_utf8(const unsigned char* p, std::size_t n) {
  constexpr std::pair<std::uint32_t, std::size_t> kInvalid{0xFFFD, 1};
  const unsigned char lead = p[0];
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || length > n) return kInvalid;
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return kInvalid;
    code = (code << 6) | (p[k] & 0x3F);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return kInvalid;
  return {code, length};
}

void append_unit_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xf],
                         kHex[(unit >> 8) & 0xf],
                         kHex[(unit >> 4) & 0xf],
                         kHex[unit & 0xf]};
  out.append(escape, sizeof escape);
}

}  // namespace

bool ascii_only(std::string_view text) {
  return ascii_prefix(text.data(), text.size()) == text.size();
}

void append_json_as_ascii(std::string& out, std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  std::size_t wide = 0;  // non-ASCII bytes; each becomes at most six
  for (std::size_t i = ascii_prefix(json.data(), n); i < n;
       i += ascii_prefix(json.data() + i, n - i))
    for (; i < n && p[i] >= 0x80; ++i) ++wide;
  out.reserve(out.size() + n + 5 * wide);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t plain = ascii_prefix(json.data() + i, n - i);
    out.append(json.data() + i, plain);
    i += plain;
    if (i == n) break;
    auto [code, length] = decode_utf8(p + i, n - i);
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      append_unit_escape(out, 0xD800 + (code >> 10));
      append_unit_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_unit_escape(out, code);
    }
  }
}

}  // namespace kestrun
