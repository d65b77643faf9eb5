#include "src/remote/tunnel_supervisor.hpp"

#include <random>
#include <vector>

#include "core/log/log.hpp"
#include "peer/async/async.hpp"
#include "peer/formats/web_url.hpp"
#include "src/remote/tunnel_states.hpp"

// GCC 12 warns falsely about a coroutine frame's own operator delete when the
// coroutine may end by throwing (as the supervisor does when it is aborted).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::remote {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

enum class Ready { Event, Deadline, Tick };

void report_denials(const relays::RelayServer& relay) {
  auto [count, ips] = relays::take_denials(relay);
  if (count == 0) return;
  KLOG_WARN("remote", "remote.denied", {{"count", count}, {"ips", ips}});
}

}  // namespace

asio::awaitable<void> supervise_tunnel(Remote& remote,
                                       std::shared_ptr<kestrun::shell::EventSink> events,
                                       std::shared_ptr<host::Host> host, relays::RelayServer relay,
                                       std::optional<TunnelEvents> tunnel, formats::Timing timing) {
  // The host's relay switch is awaited here, around the calls below, so the
  // state machine itself is given no host update.
  TunnelStates states(remote, events.get(), {}, tunnel.has_value(), Clock::now(),
                      timing.tunnel_grace);
  auto next_tick = Clock::now() + timing.tunnel_report;
  std::optional<TunnelEvent> held;  // received, not handled yet
  std::minstd_rand choose(std::random_device{}());

  for (;;) {
    const auto now = Clock::now();
    if (!held && tunnel) held = tunnel->try_receive();
    std::vector<Ready> ready;
    if (held) ready.push_back(Ready::Event);
    if (states.deadline() && *states.deadline() <= now) ready.push_back(Ready::Deadline);
    if (next_tick <= now) ready.push_back(Ready::Tick);

    if (ready.empty()) {
      auto wake = next_tick;
      if (states.deadline()) wake = std::min(wake, *states.deadline());
      if (!tunnel) {
        co_await async::sleep_until(wake);
        continue;
      }
      auto got = co_await async::timeout_at(wake, tunnel->receive());
      if (got) {
        if (*got)
          held = std::move(*got);
        else
          tunnel.reset();  // the worker ended: only the deadline and the ticker remain
      }
      continue;
    }

    // Several ready at once: none of them may starve the others.
    const auto pick =
        ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(choose)];
    switch (pick) {
      case Ready::Event: {
        auto event = std::move(*held);
        held.reset();
        if (event.kind == TunnelEvent::Kind::Up) {
          auto url = formats::parse_web_url(event.url);
          if (!url) break;  // not an address: ignored
          co_await host::switch_relays(host, url->href);
        }
        states.handle(event, Clock::now());
        break;
      }
      case Ready::Deadline:
        if (!states.reserve()) co_await host::switch_relays(host, std::nullopt);
        states.deadline_passed();
        break;
      case Ready::Tick:
        next_tick += timing.tunnel_report;
        report_denials(relay);
        break;
    }
  }
}

}  // namespace kestrun::remote
