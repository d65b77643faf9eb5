/*
 * Normalises white space and measures text in Unicode scalar values instead of bytes. Collapsing
 * and taking a prefix step through the text with one shared decoder, so they cut only between
 * scalars; counting needs no decoding and looks at lead bytes alone. The functions keep no state
 * between calls.
 */
#include "src/sessions/text.hpp"

#include <cstring>

#include "core/text/unicode_space.hpp"

namespace kestrun::sessions {

namespace {
// Decodes the scalar at i (valid UTF-8 assumed) and advances i past it.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length: 0xC3 0xA9 has length 2 and decodes to (0x03 << 6) | 0x29 =
  // 0xE9.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) {
    i = s.size();
    return 0xFFFD;
  }
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (b(i + k) & 0x3F);
  i += len;
  return v;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}
}  // namespace

std::string collapse_white_space(std::string_view text, size_t max_scalars) {
  std::string out;
  size_t i = 0, produced = 0;
  bool pending_space = false;
  while (i < text.size() && produced < max_scalars) {
    size_t start = i;
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = b < 0x80 ? (++i, b) : next_scalar(text, i);
    if (b < 0x80 ? (b == ' ' || (b >= 0x09 && b <= 0x0D)) : is_unicode_space(c)) {
      // Stays false while the output is empty, which drops leading white space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      // The joining space counts towards the limit: "ab  cd" with limit 3 gives "ab ".
      if (++produced == max_scalars) break;
    }
    pending_space = false;
    if (i - start == 1) {
      out.push_back(text[start]);
    } else {
      out.append(text.substr(start, i - start));
    }
    ++produced;
  }
  return out;
}

std::string_view take_scalars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) next_scalar(text, i);
  return text.substr(0, i);
}

size_t count_scalars(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

}  // namespace kestrun::sessions
