/*
 * Parses minisign public-key and signature files and checks data against them with libsodium. Both
 * parsers split the text into lines, decode strict base64 of a fixed length and cut the bytes into
 * fields; verify then takes the two parsed records and the data. Parsing proves nothing about
 * origin: the trusted comment may be relied on only after verify has succeeded.
 */
#include "src/setup/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/files/line_reader.hpp"

namespace kestrun::setup::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a final line
// end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  });
  return lines;
}

// Strict base64 of exactly `size` bytes.
Result<std::vector<unsigned char>> decode_exact(std::string_view text, std::size_t size,
                                                const char* what) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(std::string(what) + " is not valid base64");
  // The parsers read at fixed offsets without further checks, so the exact length must be settled
  // here.
  if (bytes->size() != size) return fail(std::string(what) + " has the wrong length");
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the
  // test for >= 0. The static runs it once and remembers a failure as well.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail(std::string("libsodium could not start"));
  // Four characters give three bytes, and the extra 3 cover an incomplete last group: 56
  // characters get 45 bytes of room for the 42 they hold.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so only comparing `end` with the end of the text rejects trailing characters.
  if (rc != 0 || end != text.data() + text.size()) return fail(std::string("invalid base64"));
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail(std::string("public key: not a minisign public-key file"));
  }
  // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all, which gives the
  // offsets 2 and 10 below.
  auto raw = decode_exact(lines[1], 2 + 8 + 32, "public key");
  if (!raw) return fail(std::move(raw).error());
  const auto& b = *raw;
  if (b[0] != 'E' || b[1] != 'd') return fail(std::string("public key: unsupported algorithm"));
  PublicKey key;
  std::copy_n(b.begin() + 2, 8, key.key_id.begin());
  std::copy_n(b.begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(std::string("signature: not a minisign signature file"));
  }
  auto raw = decode_exact(lines[1], 2 + 8 + 64, "signature");
  if (!raw) return fail(std::move(raw).error());
  const auto& b = *raw;
  Signature sig;
  // The case of the second letter decides what was signed: "ED" means a hash of the data, "Ed" the
  // data itself.
  if (b[0] == 'E' && b[1] == 'D') {
    sig.prehashed = true;
  } else if (b[0] == 'E' && b[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail(std::string("signature: unsupported algorithm"));
  }
  std::copy_n(b.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(b.begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64, "global signature");
  if (!global) return fail(std::move(global).error());
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return fail(std::string("libsodium could not start"));
  // Only gives a clearer message for a wrong key; the id proves nothing, and the signature checks
  // below decide.
  if (key.key_id != signature.key_id) {
    return fail(std::string("the signature was made with another key"));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (signature.prehashed) {
    // The signature covers the full 64-byte BLAKE2b digest, so a shorter digest would never match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                     key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return fail(std::string("the signature does not match the data"));

  // The second signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix, so a 10-byte comment makes 74 bytes. This ties the comment to this
  // very signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  rc = crypto_sign_verify_detached(signature.global_signature.data(),
                                   reinterpret_cast<const unsigned char*>(global.data()),
                                   global.size(), key.key.data());
  if (rc != 0) return fail(std::string("the trusted comment does not match its signature"));
  return Ok{};
}

}  // namespace kestrun::setup::minisign
