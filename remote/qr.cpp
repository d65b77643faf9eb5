#include "remote/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "src/core/process/os_error.hpp"

namespace kestrun_remote::qr {

kestrun_lib::Result<QrCode, std::string> encode(std::string_view text) {
  const std::string data(text);
  errno = 0;
  // Version 0 asks for the smallest version; QR_MODE_8 as the hint with case
  // kept lets the encoder split numeric, alphanumeric and byte segments.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return kestrun_lib::fail(std::string("data too long"));
    return kestrun_lib::fail(kestrun_lib::os_error_text(errno));
  }
  QrCode out;
  out.size = static_cast<std::size_t>(code->width);
  out.modules.reserve(out.size * out.size);
  for (std::size_t i = 0; i < out.size * out.size; ++i)
    out.modules.push_back((code->data[i] & 1) ? '1' : '0');
  return out;
}

}  // namespace kestrun_remote::qr
