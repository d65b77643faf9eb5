/*
 * Makes the short pairing code and derives from it the values both sides compare. A code from
 * random_code() goes into derive_pairing_keys(), whose proof_key feeds compute_proof();
 * verify_pairing_proof() computes the same value again and compares. check_code() hashes the same
 * binding and phone key but takes no secret. clean_name() stands apart: it decodes UTF-8, filters
 * and trims it, and encodes it again. The functions keep no state between calls.
 */
#include "peer/pairing/pairing.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstdlib>

#include "core/text/unicode_space.hpp"
#include "peer/formats/constants.hpp"

namespace kestrun::pairing {

std::string random_code() {
  std::array<std::uint8_t, formats::CODE_LEN> bytes{};
  formats::random_bytes(bytes);
  std::string code;
  code.reserve(formats::CODE_LEN);
  // The mask keeps five bits, so a byte of 71 picks index 7. As 256 is a multiple of 32, each
  // index is equally likely; an alphabet of another length would need a different method.
  for (std::uint8_t b : bytes) code.push_back(formats::CODE_ALPHABET[b & 31]);
  sodium_memzero(bytes.data(), bytes.size());
  return code;
}

std::string group_code(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The dash goes in before characters 4 and 8, so a code of four characters or fewer gets none
    // and nothing ever ends in a dash.
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(code[i]);
  }
  return out;
}

PairingKeys::~PairingKeys() {
  // Copies are plain member copies, so each one wipes its own bytes here. sodium_memzero is used
  // because a compiler may drop an ordinary fill of memory that is about to die.
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(proof_key.data(), proof_key.size());
}

PairingKeys derive_pairing_keys(std::string_view code) {
  // libsodium's Argon2id insists on a 16-byte salt; the protocol's is 14.
  std::array<std::uint8_t, 64> out{};
  // The characters are hashed exactly as given: a code with the dashes of group_code() would give
  // different keys.
  int rc = argon2id_hash_raw(formats::PAIR_ARGON2_PASSES, formats::PAIR_ARGON2_MEMORY_KIB,
                             formats::PAIR_ARGON2_LANES, code.data(), code.size(),
                             formats::PAIR_SALT.data(), formats::PAIR_SALT.size(), out.data(),
                             out.size());
  // Fixed parameters: only a failed 32 MiB allocation can get here.
  if (rc != ARGON2_OK) std::abort();
  PairingKeys keys;
  // Bytes 0 to 31 become the secret and 32 to 63 the proof key. Both sides must split the output
  // the same way, or their proofs will not match.
  std::copy(out.begin(), out.begin() + 32, keys.secret.begin());
  std::copy(out.begin() + 32, out.end(), keys.proof_key.begin());
  sodium_memzero(out.data(), out.size());
  return keys;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index outside the hex table. "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string pairing_uri(std::string_view code, const UriForm& form) {
  std::string uri = "kestrun://pair/";
  uri += code;
  if (const auto* relay = std::get_if<ConfiguredRelayForm>(&form)) {
    uri += "?relay=" + percent_encode(relay->relay_url);
    uri += "&token=" + percent_encode(relay->relay_token);
  } else if (const auto* own = std::get_if<OwnRelayForm>(&form)) {
    // The mode goes in unescaped, so it must hold only characters that are legal in a query.
    // PlainForm matches neither branch and adds no query at all.
    uri += "?mode=" + own->mode;
    uri += "&host=" + percent_encode(own->host_key_hex);
    // The token is repeated after every URL, so r and pt come in pairs: two relays give r, pt, r,
    // pt. An empty list leaves just mode and host.
    for (const std::string& url : own->relay_urls) {
      uri += "&r=" + percent_encode(url);
      uri += "&pt=" + percent_encode(own->pairing_token);
    }
  }
  return uri;
}

std::array<std::uint8_t, 32> compute_proof(std::span<const std::uint8_t, 32> proof_key,
                                           std::span<const std::uint8_t, 32> binding,
                                           std::span<const std::uint8_t, 32> phone_key) {
  formats::ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, proof_key.data(), proof_key.size());
  // The order is part of the protocol. Both inputs are fixed at 32 bytes, so joining them without
  // a separator is unambiguous.
  crypto_auth_hmacsha256_update(&st, binding.data(), binding.size());
  crypto_auth_hmacsha256_update(&st, phone_key.data(), phone_key.size());
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

bool verify_pairing_proof(std::span<const std::uint8_t, 32> proof_key,
                          std::span<const std::uint8_t, 32> binding,
                          std::span<const std::uint8_t, 32> phone_key,
                          std::span<const std::uint8_t> proof) {
  // Must come before the comparison, which reads 32 bytes from proof whatever its size.
  if (proof.size() != 32) return false;
  auto expected = compute_proof(proof_key, binding, phone_key);
  bool equal = sodium_memcmp(expected.data(), proof.data(), 32) == 0;
  sodium_memzero(expected.data(), expected.size());
  return equal;
}

std::string check_code(std::span<const std::uint8_t, 32> binding,
                       std::span<const std::uint8_t, 32> phone_key) {
  formats::ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st,
                            reinterpret_cast<const unsigned char*>(formats::CHECK_LABEL.data()),
                            formats::CHECK_LABEL.size());
  crypto_hash_sha256_update(&st, binding.data(), binding.size());
  crypto_hash_sha256_update(&st, phone_key.data(), phone_key.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  // Reads the first four digest bytes as a big-endian number, so the result does not depend on the
  // machine. 00 01 86 A7 is 100007, which leaves 7 and is shown as "0007".
  std::uint32_t n = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                    std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
  std::string out = std::to_string(n % 10000);
  // The remainder is at most 9999, so out has one to four digits and the padding length cannot go
  // below zero.
  return std::string(4 - out.size(), '0') + out;
}

namespace {

// Next code point of UTF-8 text; an invalid byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
  // Needs i < s.size(). Anything malformed keeps the defaults below, U+FFFD and a length of 1, so
  // the caller always advances and tries again at the next byte: E2 82 41 reads as U+FFFD, U+FFFD,
  // "A".
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  char32_t cp = 0xFFFD;
  len = 1;
  if (b < 0x80) {
    cp = b;
  } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    // Lead bytes C0 and C1 were excluded because they could only encode values below 0x80. C3 A9
    // gives 3 << 6 | 0x29, which is U+00E9.
    cp = (b & 0x1F) << 6 | (s[i + 1] & 0x3F);
    len = 2;
  } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    char32_t v = (b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    // Refuses overlong forms and the surrogates, which are not characters; cp and len then keep
    // their defaults.
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
  } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t v =
        (b & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
  }
  return cp;
}

// The reverse of next_code_point(), and it relies on that function for valid values, since it
// checks none itself. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string clean_name(std::string_view text) {
  std::vector<char32_t> kept;
  // The limit counts kept code points, not bytes, and applies before trimming: 5 spaces followed
  // by 50 letters yield 35 letters. Skipped controls do not count.
  for (std::size_t i = 0, len = 0; i < text.size() && kept.size() < 40; i += len) {
    char32_t cp = next_code_point(text, i, len);
    if (cp <= 31 || (cp >= 127 && cp <= 159)) continue;
    kept.push_back(cp);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && kestrun::is_unicode_space(kept[b])) ++b;
  while (e > b && kestrun::is_unicode_space(kept[e - 1])) --e;
  if (b == e) return "Celular";
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, kept[i]);
  return out;
}

}  // namespace kestrun::pairing
