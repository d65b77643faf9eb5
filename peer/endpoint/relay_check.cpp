/*
 * Tries out a relay server by building a throwaway endpoint that has it as the only relay and
 * watching the link states until one decides or the deadline passes. The endpoint is closed before
 * the outcome is looked at, so success, refusal and time-out all clean up the same way.
 */
#include "peer/endpoint/relay_check.hpp"

namespace kestrun::endpoint {

namespace {
RelayTestError test_error(RelayTestError::Kind kind, std::string text) {
  RelayTestError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

asio::awaitable<Result<void, RelayTestError>> test_relay(RelaySetting::Server server,
                                                         const Timing& timing,
                                                         EndpointOptions options) {
  RelaySetting setting;
  setting.value = server;
  auto built = build_endpoint(co_await asio::this_coro::executor, setting, {},
                              SecretKey::generate(), timing, options);
  if (!built) co_return kestrun::fail(test_error(RelayTestError::Kind::Build, built.error()));
  Endpoint endpoint = *built;
  // Counted from here, so the time spent building the endpoint does not shorten the wait.
  auto deadline = async::Clock::now() + timing.relay_test;
  auto states = endpoint.relay_states();

  // Every update of the link states until one decides.
  auto watch = [&]() -> asio::awaitable<Result<void, RelayTestError>> {
    auto [list, version] = states.current();
    for (;;) {
      for (auto& s : list)
        if (s.kind == RelayState::Kind::Connected) co_return Result<void, RelayTestError>{};
      // An ended link without an error decides nothing, and the loop waits for the next update.
      for (auto& s : list)
        if (s.kind == RelayState::Kind::Ended && s.error)
          co_return kestrun::fail(
              test_error(RelayTestError::Kind::Refused, "o servidor recusou o token"));
      // Passing the version last seen ties the wait to what was already examined. An empty result
      // means that no more updates will come.
      auto next = co_await states.next(version);
      if (!next)
        co_return kestrun::fail(
            test_error(RelayTestError::Kind::Closed, "o endpoint de teste fechou"));
      list = std::move(next->first);
      version = next->second;
    }
  };
  auto outcome = co_await async::timeout_at(deadline, watch());
  co_await close_endpoint(setting, endpoint);
  // Two layers: an empty outer value means the deadline passed first, otherwise the inner result
  // holds the verdict of watch.
  if (!outcome)
    co_return kestrun::fail(
        test_error(RelayTestError::Kind::NoResponse, "o servidor não respondeu"));
  co_return std::move(*outcome);
}

}  // namespace kestrun::endpoint
