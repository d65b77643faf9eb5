/*
 * Splits a request address into a normalised path and a raw query, and looks up decoded parameters
 * in that query. The parser cleans the input, then walks the path once, resolving dot segments and
 * percent-encoding bytes until the first "?" or "#". The query stays encoded until a lookup, which
 * splits it before decoding so that escaped separators remain part of the data.
 */
#include "src/stats/request_url.hpp"

#include <vector>

#include "core/text/hex.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::stats {

namespace {

// "%" is not in the set, so escapes already in the path are kept and not encoded twice. Every byte
// of a multi-byte UTF-8 character is at least 0x80 and gets encoded.
bool in_path_encode_set(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

RequestUrl parse_request_url(std::string_view path_and_query) {
  // Scalar values in: invalid bytes become U+FFFD before anything else.
  std::string input = utf8_lossy(path_and_query);
  // Trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }

  RequestUrl url;
  size_t pos = 0;
  // The path-start state eats the first slash (either kind).
  if (pos < cleaned.size() && (cleaned[pos] == '/' || cleaned[pos] == '\\')) ++pos;
  // Only one leading slash is consumed, so "//a" keeps an empty first segment and comes out
  // unchanged.
  std::vector<std::string> segments;
  std::string buffer;
  char stop = '\0';
  while (true) {
    const bool eof = pos >= cleaned.size();
    const char c = eof ? '\0' : cleaned[pos];
    if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !eof && (c == '/' || c == '\\');
      // A dot segment that ends the path leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." drops "b" and gives "/a/". With nothing to drop, "/.." gives "/".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) {
        stop = eof ? '\0' : c;
        ++pos;
        break;
      }
    } else {
      auto u = static_cast<unsigned char>(c);
      if (in_path_encode_set(u)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        buffer.push_back('%');
        buffer.push_back(kHex[u >> 4]);
        buffer.push_back(kHex[u & 15]);
      } else {
        buffer.push_back(c);
      }
    }
    ++pos;
  }
  for (const auto& seg : segments) {
    url.path.push_back('/');
    url.path += seg;
  }
  if (url.path.empty()) url.path.push_back('/');
  // "/a?" gives an empty query, while "/a" and "/a#x?y" give none, because a "#" met first starts
  // the fragment.
  if (stop == '?') {
    std::string_view rest(cleaned);
    rest = rest.substr(std::min(pos, rest.size()));
    url.query = std::string(rest.substr(0, rest.find('#')));
  }
  return url;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the byte "A".
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repair waits until all bytes are decoded, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

std::optional<std::string> query_param(const RequestUrl& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  std::string_view q(*url.query);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The name is decoded before the comparison, so "a%62=1" matches "ab". A piece without "="
    // matches with an empty value.
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

}  // namespace kestrun::stats
