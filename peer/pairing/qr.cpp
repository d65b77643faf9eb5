#include "peer/pairing/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "core/system/os_error.hpp"

namespace kestrun::pairing {

kestrun::Result<QrCode, std::string> encode_qr(std::string_view text) {
  const std::string data(text);
  errno = 0;
  // Version 0 asks for the smallest version; QR_MODE_8 as the hint with case
  // kept lets the encoder split numeric, alphanumeric and byte segments.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return kestrun::fail(std::string("data too long"));
    return kestrun::fail(kestrun::os_error_text(errno));
  }
  QrCode out;
  out.size = static_cast<std::size_t>(code->width);
  out.modules.reserve(out.size * out.size);
  for (std::size_t i = 0; i < out.size * out.size; ++i)
    out.modules.push_back((code->data[i] & 1) ? '1' : '0');
  return out;
}

}  // namespace kestrun::pairing
