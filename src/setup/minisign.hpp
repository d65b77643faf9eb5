// minisign signatures: the public-key and signature files as the minisign
// tool writes them, and their verification on libsodium. Both the prehashed
// form ("ED": Ed25519 over the BLAKE2b-512 of the data) and the legacy one
// ("Ed": Ed25519 over the data itself) are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrun::setup::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Standard base64 with padding, nothing else allowed (no white space).
Result<std::string> decode_base64(std::string_view text);

// The text of a public-key file: an untrusted comment line, then the key in
// base64. Errors are English texts naming what is wrong.
Result<PublicKey> parse_public_key(std::string_view file_text);

// The text of a signature file: untrusted comment, signature, trusted
// comment and global signature, one per line. An unknown algorithm is refused
// here.
Result<Signature> parse_signature(std::string_view file_text);

// Key id, the signature over `data`, then the global signature over the
// signature and the trusted comment. Success means `data` and the trusted
// comment are both the signer's.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace kestrun::setup::minisign
