// The relay test run before the user's own relay server is saved.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "peer/endpoint/endpoint.hpp"

namespace kestrun::endpoint {

// The relay test: a temporary endpoint with a fresh key and `server` as its
// only relay; success once its link is up.
struct RelayTestError {
  enum class Kind { Refused, NoResponse, Closed, Build };
  Kind kind;
  std::string text;  // "o servidor recusou o token", "o servidor não respondeu",
                     // "o endpoint de teste fechou", or the build error
};
asio::awaitable<Result<void, RelayTestError>> test_relay(RelaySetting::Server server,
                                                         const Timing& timing = {},
                                                         EndpointOptions options = {});

}  // namespace kestrun::endpoint
