// The pairing's channel binding, taken from a connection's TLS state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "peer/endpoint/connection.hpp"

namespace kestrun::endpoint {

// The connection's channel binding: 32 bytes of its TLS exporter with
// EXPORT_LABEL and an empty context; nothing when the TLS state cannot export.
std::optional<std::array<std::uint8_t, 32>> channel_binding(const Connection& connection);

}  // namespace kestrun::endpoint
