/*
 * Exports 32 bytes of TLS keying material into a fixed array; a failed export or any other length
 * becomes nullopt, not a partial value.
 */
#include "peer/endpoint/channel_binding.hpp"

#include <algorithm>

#include "peer/formats/constants.hpp"

namespace kestrun::endpoint {

std::optional<std::array<std::uint8_t, 32>> channel_binding(const Connection& connection) {
  auto bytes = connection.export_keying_material(formats::EXPORT_LABEL, {}, 32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace kestrun::endpoint
