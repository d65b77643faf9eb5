/*
 * Computes SHA-256 digests with libsodium, piece by piece, from one text or from a file. The text
 * and file forms both feed a Sha256 object and pass its digest to the hexadecimal formatter. The
 * order is constructor, any number of updates, then one finish.
 */
#include "core/files/digest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "core/unique_fd.hpp"

namespace kestrun {

namespace {
// The function-local static runs sodium_init once, on the first call, even when several threads
// construct hashers together.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}
}  // namespace

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

// Finalising uses up state_, so another digest needs a new object.
Sha256Digest Sha256::finish() {
  Sha256Digest out;
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first: 0x4f gives '4' then 'f', so 32 bytes fill the 64 reserved characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::error_code(errno, std::system_category()));
  Sha256 h;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return sha256_hex(h.finish());
}

}  // namespace kestrun
