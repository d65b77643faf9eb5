/*
 * Draws 16 random bytes with libsodium, fixes the UUID version and variant bits, and prints them
 * as hex.
 */
#include "core/system/random_id.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>

namespace kestrun {

std::string uuid_v4() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  // The high digit becomes 4, so 0xab turns into 0x4b; in the next byte 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace kestrun
