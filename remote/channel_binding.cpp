// Kept apart from pairing.cpp so that the pairing rules build without the
// network layer.
#include <algorithm>

#include "remote/constants.hpp"
#include "remote/net.hpp"
#include "remote/pairing.hpp"

namespace kestrun_remote::pairing {

std::optional<std::array<std::uint8_t, 32>> channel_binding(const net::Connection& connection) {
  auto bytes = connection.export_keying_material(EXPORT_LABEL, {}, 32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace kestrun_remote::pairing
