// SHA-256 digests of bytes and files, as lower-case hexadecimal text.
#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace kestrun {

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental SHA-256, for data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

// Each byte of the digest as two lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);
// The digest of `bytes`, formatted as above.
std::string sha256_hex(std::string_view bytes);
// The digest of a whole file (links followed), read in 64 KiB pieces.
Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path);

}  // namespace kestrun
