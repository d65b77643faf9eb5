// Request round trips on one phone stream: numbered "ping" requests, each
// sent once the answer to the one before has come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/measure.hpp"
#include "peer/formats/proto.hpp"

namespace kestrun_bench {

// `stream` has the `send` and `recv` halves of a bidirectional stream; gives
// the answered requests per second and fails on any answer that is not "ok".
template <class Stream>
boost::asio::awaitable<double> ping_requests_per_second(Stream& stream, int count) {
  namespace formats = kestrun::formats;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    formats::Frame req =
        formats::Req{static_cast<std::uint64_t>(i), "ping", nlohmann::json::object()};
    need(co_await formats::write_frame(stream.send, req), "request write");
    auto answer = co_await formats::read_frame(stream.recv);
    need(answer && *answer, "answer read");
    const auto* res = std::get_if<formats::Res>(&**answer);
    need(res && res->ok, "answer");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return count / took.count();
}

}  // namespace kestrun_bench
