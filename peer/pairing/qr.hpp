// The pairing URI as a QR code: error-correction level M, the smallest normal
// version that holds it, segments and mask chosen by the encoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrun::pairing {

struct QrCode {
  std::size_t size = 0;  // modules per side (17 + 4 x version)
  std::string modules;   // size x size of "1" (dark) and "0" (light), row by row, no quiet zone
};

// Error: "data too long" when no version holds the text, else the system's.
kestrun::Result<QrCode, std::string> encode_qr(std::string_view text);

}  // namespace kestrun::pairing
