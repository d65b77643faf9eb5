// Endpoints on loopback for the tests of the endpoint and of the rooms over
// it: an endpoint that serves a protocol id, one that only dials, and the two
// ends of a connection between them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "unit/async/loop.hpp"

namespace kestrun_test {

// An endpoint with these protocol ids (none: it only dials), or a test failure
// and an empty handle.
inline kestrun::endpoint::Endpoint make_endpoint(
    asio::any_io_executor executor, std::vector<std::string> protocols,
    const kestrun::endpoint::SecretKey& key = kestrun::endpoint::SecretKey::generate(),
    const kestrun::formats::Timing& timing = {}, const kestrun::formats::RelaySetting& setting = {},
    const kestrun::endpoint::EndpointOptions& options = {}) {
  auto built = kestrun::endpoint::build_endpoint(executor, setting, std::move(protocols), key,
                                                 timing, options);
  if (!built) {
    ADD_FAILURE() << "endpoint: " << built.error();
    return {};
  }
  return *built;
}

// Accepts one connection and completes its handshake.
inline asio::awaitable<kestrun::Result<kestrun::endpoint::Connection, std::string>> accept_one(
    kestrun::endpoint::Endpoint& server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return kestrun::fail(std::string("the endpoint yielded nothing"));
  co_return co_await incoming->handshake();
}

// The two ends of one connection.
struct ConnectionPair {
  kestrun::endpoint::Connection client;
  kestrun::endpoint::Connection server;
};

// Runs `dial` while `server` accepts: both ends of the connection, or a test
// failure.
inline asio::awaitable<ConnectionPair> connect_pair(
    kestrun::endpoint::Endpoint& server,
    asio::awaitable<kestrun::Result<kestrun::endpoint::Connection, std::string>> dial) {
  auto accepting = kestrun::async::spawn(co_await asio::this_coro::executor, accept_one(server));
  auto client = co_await std::move(dial);
  if (!client) {
    accepting.abort();
    ADD_FAILURE() << "dial: " << client.error();
    throw CoroutineAssertion{};
  }
  auto served = co_await accepting.join();
  if (!served || !*served) {
    ADD_FAILURE() << "accept: " << (served ? served->error() : "the task failed");
    throw CoroutineAssertion{};
  }
  co_return ConnectionPair{std::move(*client), std::move(**served)};
}

// `client` dials `server` with `protocol`, at its loopback address or at `via`
// (a forwarder in between).
inline asio::awaitable<ConnectionPair> connect_pair(
    kestrun::endpoint::Endpoint& client, kestrun::endpoint::Endpoint& server,
    std::optional<kestrun::endpoint::UdpAddress> via = std::nullopt,
    std::string_view protocol = kestrun::formats::REMOTE_ALPN) {
  auto address = via.value_or(server.loopback_address());
  co_return co_await connect_pair(server, client.connect(address, server.public_key(), protocol));
}

// A serving endpoint and a dialling one.
struct EndpointPair {
  explicit EndpointPair(asio::any_io_executor executor, const kestrun::formats::Timing& timing = {},
                        std::string protocol = std::string(kestrun::formats::REMOTE_ALPN))
      : server(
            make_endpoint(executor, {protocol}, kestrun::endpoint::SecretKey::generate(), timing)),
        client(make_endpoint(executor, {}, kestrun::endpoint::SecretKey::generate(), timing)),
        protocol(std::move(protocol)) {}

  // One more connection from the client to the server (at `via` when given).
  asio::awaitable<ConnectionPair> connect(
      std::optional<kestrun::endpoint::UdpAddress> via = std::nullopt) {
    co_return co_await connect_pair(client, server, via, protocol);
  }
  // Both endpoints' graceful close.
  asio::awaitable<void> close() {
    co_await client.close();
    co_await server.close();
  }

  kestrun::endpoint::Endpoint server;  // serves `protocol`
  kestrun::endpoint::Endpoint client;  // dials only
  std::string protocol;
};

}  // namespace kestrun_test
