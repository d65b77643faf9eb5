#include "src/stats/collate.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "core/text/unicode_text.hpp"

namespace kestrun::stats {

namespace {

struct Key {
  std::uint32_t cls;
  std::uint32_t folded;
  auto operator<=>(const Key&) const = default;
};

std::uint32_t char_class(UChar32 c) {
  if (is_unicode_space(static_cast<char32_t>(c))) return 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
    return 3;
  }
  if (c >= '0' && c <= '9') return 2;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return 2;
    default:
      return 1;
  }
}

std::uint32_t fold(UChar32 c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c) + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<std::uint32_t>(c) + 0x20;
  if (c < 0x100) return static_cast<std::uint32_t>(c);
  // The full lowercase mapping (which may be longer than one code point, as
  // for U+0130), of which the first code point counts.
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) return static_cast<std::uint32_t>(c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0) return static_cast<std::uint32_t>(c);
  UChar32 first;
  int32_t i = 0;
  U16_NEXT(dst, i, n, first);
  return static_cast<std::uint32_t>(first);
}

// The next code point of `s` from `i` (U+FFFD for a malformed sequence).
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

Key key_of(UChar32 c) {
  return Key{char_class(c), fold(c)};
}

}  // namespace

std::strong_ordering collate_text(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca = next_code_point(a, i);
    UChar32 cb = next_code_point(b, j);
    if (ca == cb) continue;
    if (auto order = key_of(ca) <=> key_of(cb); order != 0) return order;
  }
  if (i < na) return std::strong_ordering::greater;
  if (j < nb) return std::strong_ordering::less;
  // Same keys throughout: the byte order reversed puts lowercase first.
  int c = b.compare(a);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

}  // namespace kestrun::stats
