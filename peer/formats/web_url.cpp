/*
 * Turns a typed web address into one canonical spelling. parse_web_url, at the end, drives it: it
 * cleans the text, reads the scheme, cuts the rest into authority, path, query and fragment, and
 * appends the encoded parts to href in that order. parse_host sends bracketed text to the IPv6
 * code and passes everything else through percent-decoding and IDNA before asking whether it is an
 * IPv4 number. The pieces are string views into one cleaned copy of the input, which has to
 * outlive them.
 */
#include "peer/formats/web_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/url/ipv6_address.hpp>

#include "core/text/hex.hpp"

namespace kestrun::formats {

using kestrun::fail;
using kestrun::Result;

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

enum class Set { Userinfo, Path, Query, Fragment };

// Says whether a byte must be escaped in the given part of the URL. '%' is in none of the sets, so
// escapes already in the input pass through unchanged instead of becoming "%25".
bool in_set(unsigned char c, Set set) {
  // Controls, DEL and every byte of a non-ASCII character are escaped in all parts; é, the bytes
  // C3 A9, becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:  // the special-query set
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view s, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%'. Anything else, such as "%zz" or a '%' at the
    // very end, is copied as it stands, and in a host that leftover '%' is refused later by
    // forbidden_domain_byte.
    if (s[i] == '%' && i + 2 < s.size() && kestrun::hex_value(s[i + 1]) >= 0 &&
        kestrun::hex_value(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(kestrun::hex_value(s[i + 1]) * 16 + kestrun::hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = kestrun::hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 2^32 fails later; saturate so the text's length cannot overflow.
    v = v > (1ull << 40) ? v : v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return v;
}

// The labels of a host name, empty ones included.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address, by its last label alone: all digits or a 0x
// number. "example.1" therefore fails in parse_ipv4 and is not kept as a name. One trailing dot is
// ignored, so "1.2.3.4." still counts.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("bad IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("bad IPv4 address");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("bad IPv4 address");
  // With n parts the last one has 5 - n bytes to fill: a single part may reach 2^32 - 1, the
  // second of two 2^24 - 1, the fourth of four 255. This check also stops the saturated values
  // from ipv4_number.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return fail("bad IPv4 address");
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24 & 255) + "." + std::to_string(v >> 16 & 255) + "." +
         std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255);
}

Result<std::string> parse_ipv6(std::string_view inner) {
  auto parsed = boost::urls::parse_ipv6_address(inner);
  if (!parsed) return fail("bad IPv6 address");
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // Runs are taken whole, with i jumping past each. For 2001:db8:0:0:0:0:0:1 this leaves best at 2
  // and best_len at 5; if no run is longer than one piece, best stays -1 and matches no index
  // below.
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its ':', so one more completes "::". A run at
      // the start has no such piece and writes both. The loop's own ++i moves past the run's last
      // piece.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; piece.empty() || v; v >>= 4)
      piece.insert(piece.begin(), hex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and shared by all later ones. The initializer runs just once, so if
  // opening fails the null stays and each later call fails too.
  static UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &err);
  if (!idna) return fail("IDNA unavailable");
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  // On overflow n is the full length needed, so a second try with exactly that size fits. Having
  // no room for a terminating NUL then yields just a warning, which U_FAILURE does not count.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               n, &info, &err);
  }
  // The standard does not check DNS lengths or hyphen placement.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(err) || (info.errors & ~ignored) != 0) return fail("bad domain");
  out.resize(static_cast<std::size_t>(n));
  // A host can vanish in the mapping: a lone soft hyphen is dropped by IDNA, leaving nothing.
  if (out.empty()) return fail("empty host");
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' ||
         c == 0x7F;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("bad IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  // Checked after decoding and mapping, so "a%2Fb" is refused just like a separator that the IDNA
  // mapping produced.
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return fail("forbidden character in host");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
// Escaped dots count as dots, so "%2E%2e" climbs a level in the path just as ".." does.
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return fail("no scheme");
  WebUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("no scheme");
    url.scheme.push_back(lower(c));
  }
  std::optional<unsigned> default_port;
  if (url.scheme == "https" || url.scheme == "wss")
    default_port = 443;
  else if (url.scheme == "http" || url.scheme == "ws")
    default_port = 80;
  else if (url.scheme == "ftp")
    default_port = 21;
  // Other schemes (file, opaque ones) are recognised but not normalized.
  if (!default_port) return url;

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == rest.npos ? std::string_view{} : rest.substr(auth_end);

  std::string userinfo;
  // The last '@' ends the credentials, so an earlier one belongs to them: "a@b@host" has the user
  // "a@b", written as "a%40b".
  if (auto at = authority.rfind('@'); at != authority.npos) {
    std::string_view cred = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = cred.find(':');
    std::string user, pass;
    append_encoded(user, cred.substr(0, sep), Set::Userinfo);
    if (sep != cred.npos) append_encoded(pass, cred.substr(sep + 1), Set::Userinfo);
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
  }
  // The port starts at the first ':' outside brackets.
  std::size_t port_sep = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    else if (authority[i] == ']')
      in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      port_sep = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_sep);
  if (host_text.empty()) return fail("empty host");
  auto host = parse_host(host_text);
  if (!host) return fail(host.error());
  std::string port;
  if (port_sep != std::string_view::npos) {
    std::string_view digits = authority.substr(port_sep + 1);
    unsigned long value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return fail("bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // The limit is tested after each digit, so value stays small however long the text is.
      // "0443" comes out as 443 and is dropped for https; "host:" with no digits has no port.
      if (value > 65535) return fail("bad port");
    }
    if (!digits.empty() && value != *default_port) port = ":" + std::to_string(value);
  }

  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path_text.size());
  if (!path_text.empty()) path_text.remove_prefix(1);  // the leading separator
  std::vector<std::string> segments;
  for (;;) {
    std::size_t sep = path_text.find_first_of("/\\");
    std::string_view seg = path_text.substr(0, sep);
    bool last = sep == std::string_view::npos;
    // Dot segments are resolved as they come. ".." at the root has nothing to remove and is
    // ignored. As the last segment a dot form leaves an empty one, which keeps the trailing slash:
    // "/a/b/.." becomes "/a/".
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      append_encoded(enc, seg, Set::Path);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    path_text.remove_prefix(sep + 1);
  }

  std::string href = url.scheme + "://" + userinfo + *host + port;
  for (const std::string& seg : segments) href += "/" + seg;
  if (segments.empty()) href += "/";
  if (rest.starts_with('?')) {
    std::size_t hash = rest.find('#');
    href += "?";
    append_encoded(href, rest.substr(1, hash == rest.npos ? rest.npos : hash - 1), Set::Query);
    rest = hash == rest.npos ? std::string_view{} : rest.substr(hash);
  }
  if (rest.starts_with('#')) {
    href += "#";
    // Later '#' characters stay as they are, because the fragment set does not contain '#'.
    append_encoded(href, rest.substr(1), Set::Fragment);
  }
  url.href = std::move(href);
  return url;
}

}  // namespace kestrun::formats
