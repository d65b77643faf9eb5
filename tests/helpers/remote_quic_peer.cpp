// A QUIC peer in a process of its own, for the endpoint tests: it prints
// "<port> <public key hex>" on one line, accepts one connection, answers one
// "whoami" request on the first stream with the caller's key after
// params.delayMs, and ends when the connection does.
//
// usage: remote_quic_peer <timing scale>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> serve(endpoint::Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->handshake();
  if (!conn) {
    std::fprintf(stderr, "handshake: %s\n", conn.error().c_str());
    co_return;
  }
  auto stream = co_await conn->accept_bi();
  if (stream) {
    auto frame = co_await formats::read_frame(stream->recv);
    if (frame && *frame) {
      if (auto* req = std::get_if<formats::Req>(&**frame)) {
        auto delay = req->params.value("delayMs", 0);
        co_await async::sleep(std::chrono::milliseconds(delay));
        formats::Res res{req->id, true, key_hex(conn->remote_key()), std::nullopt};
        co_await formats::write_frame(stream->send, res);
      }
    }
  }
  co_await conn->closed();
  co_await endpoint.close();
}

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  asio::io_context io;
  auto key = endpoint::SecretKey::generate();
  auto endpoint = endpoint::build_endpoint(io.get_executor(), {}, {std::string(REMOTE_ALPN)}, key,
                                           Timing{}.scaled(scale));
  if (!endpoint) {
    std::fprintf(stderr, "bind: %s\n", endpoint.error().c_str());
    return 1;
  }
  std::printf("%u %s\n", endpoint->loopback_address().port(), key_hex(key.public_key()).c_str());
  std::fflush(stdout);
  asio::co_spawn(io, serve(std::move(*endpoint)), asio::detached);
  io.run();
  return 0;
}
