// The first datagram a real client of our endpoint sends when it dials: a
// QUIC Initial with its ClientHello, caught on a plain UDP socket that never
// answers. Material for InitialForge (initial_forge.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"

namespace kestrun_test {

// Empty when the dial sent nothing.
inline boost::asio::awaitable<std::vector<std::uint8_t>> first_initial_of_a_dial() {
  namespace asio = boost::asio;
  namespace endpoint = kestrun::endpoint;
  using udp = asio::ip::udp;
  auto ex = co_await asio::this_coro::executor;
  udp::socket sink(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  kestrun::formats::Timing timing;
  timing.drain_limit = std::chrono::milliseconds(100);  // nobody hears the close
  auto dialer = endpoint::build_endpoint(ex, {}, {}, endpoint::SecretKey::generate(), timing);
  if (!dialer) co_return std::vector<std::uint8_t>();
  const auto to = sink.local_endpoint();
  const auto key = endpoint::SecretKey::generate().public_key();
  auto dial = kestrun::async::spawn(ex,
                                    [](endpoint::Endpoint e, udp::endpoint to,
                                       kestrun::formats::Key key) -> asio::awaitable<bool> {
                                      co_return static_cast<bool>(co_await e.connect(
                                          to, key, std::string(kestrun::formats::REMOTE_ALPN)));
                                    }(*dialer, to, key));
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  auto [ec, n] =
      co_await sink.async_receive_from(asio::buffer(buf), from, kestrun::async::tuple_awaitable);
  co_await dialer->close();
  (void)co_await dial.join();
  buf.resize(ec ? 0 : n);
  co_return buf;
}

}  // namespace kestrun_test
