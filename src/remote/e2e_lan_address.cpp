/*
 * Accepts a text only when it parses as a loopback address, and wraps the outcome in a finder that
 * pairs it with a requested port.
 */
#include "src/remote/e2e_lan_address.hpp"

#include <string>

namespace kestrun::remote {

namespace ip = boost::asio::ip;

std::optional<ip::address> loopback_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

std::function<std::optional<ip::tcp::endpoint>(std::uint16_t)> e2e_find_lan_ip(
    std::string_view value) {
  // Parsed once; the closure keeps its own copy, so value may go afterwards.
  auto address = loopback_address(value);
  return [address](std::uint16_t port) -> std::optional<ip::tcp::endpoint> {
    if (!address) return std::nullopt;
    return ip::tcp::endpoint(*address, port);
  };
}

}  // namespace kestrun::remote
