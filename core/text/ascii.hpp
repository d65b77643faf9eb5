// ASCII-only text operations: white space as the C library's isspace sees it
// in the "C" locale, and case folding of A-Z alone. For names and keys that
// are ASCII by definition (hosts, schemes, headers, pid files); text meant for
// people goes through unicode_text.hpp instead.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// ' ', '\t', '\n', '\v', '\f' and '\r'.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without leading and trailing ASCII white space.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
constexpr char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

// Equal once A-Z are folded to a-z.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace kestrun
