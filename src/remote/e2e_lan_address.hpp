// The local-network address of an end-to-end run. Started with --automation
// (by the real-window tests), the program reads KESTRUN_E2E_LAN_ADDRESS once:
// a loopback address (127.0.0.0/8 or ::1) on which the relay server's
// local-network listener opens, so a test phone reaches the computer in mode
// "lan" without the machine's real interface. Any other text leaves the
// program with no local-network listener at all. Without --automation the
// variable is never read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrun::remote {

inline constexpr const char* kE2eLanAddressVariable = "KESTRUN_E2E_LAN_ADDRESS";

// The address in `text` when it is exactly a loopback address; else none.
std::optional<boost::asio::ip::address> loopback_address(std::string_view text);

// The local-network address finder for the variable's value: the loopback
// address with the mode's port, or never an address when the value is not one.
std::function<std::optional<boost::asio::ip::tcp::endpoint>(std::uint16_t)> e2e_find_lan_ip(
    std::string_view value);

}  // namespace kestrun::remote
