// The application's relay server on loopback, for the tests of the relays and
// of the rooms over them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peer/relays/server.hpp"

namespace kestrun_test {

// A relay server's options: its remote folder (mode.json) and the address of
// its local-network listener, a loopback address of the test's choice
// (nullptr: the computer has none).
inline kestrun::relays::RelayServerOptions loopback_relay_options(
    const std::filesystem::path& remote_dir, const char* lan_ip) {
  kestrun::relays::RelayServerOptions o;
  o.remote_dir = remote_dir;
  std::string ip = lan_ip ? lan_ip : "";
  o.find_lan_ip = [ip](std::uint16_t port) -> std::optional<boost::asio::ip::tcp::endpoint> {
    if (ip.empty()) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port);
  };
  return o;
}

}  // namespace kestrun_test
