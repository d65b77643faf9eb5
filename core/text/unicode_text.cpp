/*
 * Trims, splits and lower-cases UTF-8 text. Trimming and splitting walk it with decode_at, which
 * reads a malformed byte as U+FFFD of length 1; that is not white space, so such bytes stay in the
 * result and the walk still moves on. The views returned point into the caller's text, which must
 * outlive them.
 */
#include "core/text/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrun {

namespace {

// Decodes the code point starting at `i` (0xFFFD on a bad byte); `len` gets its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && need == 0) {
    len = 1;
    return 0xFFFD;
  }
  if (i + need >= s.size() && need > 0) {
    len = 1;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
  }
  // U+00A0 is C2 A0: 0xC2 & 0x1F gives 2, then 2 << 6 | 0x20 gives 0xA0.
  char32_t cp = need == 0 ? c : need == 1 ? c & 0x1F : need == 2 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k <= need; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  len = need + 1;
  return cp;
}

// Start of the code point that ends at `end` (exclusive).
size_t start_before(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(text, i, len))) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = start_before(text, end);
    size_t len = 1;
    char32_t cp = decode_at(text, start, len);
    // The code point must end exactly at end. For a space followed by a stray 0x80, start falls on
    // the space with len 1; without the length test both bytes would be cut.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    if (is_unicode_space(decode_at(text, i, len))) {
      // Adjacent spaces leave i equal to start, so no empty word is added.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kestrun
