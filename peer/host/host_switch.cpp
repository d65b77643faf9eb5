// The relay switch: while the quick tunnel is up the endpoint stays on the
// application's relay server over loopback and the tunnel's URL is
// published; while it is down the endpoint falls back to the public relays
// and publishes the first of them it settles on.
#include <utility>

#include "peer/host/host.hpp"

namespace kestrun::host {

namespace {

// An entry of the endpoint's address list that names a relay (the others are
// "ip:port" texts of its sockets).
bool is_relay_url(const std::string& address) {
  return address.find("://") != std::string::npos;
}

std::optional<std::string> first_other_relay(const std::vector<std::string>& addresses,
                                             const std::string& local_relay) {
  for (const auto& address : addresses)
    if (is_relay_url(address) && address != local_relay) return address;
  return std::nullopt;
}

// The first relay other than the local one among the endpoint's addresses,
// within `limit`; none when the time passes or the endpoint closes.
asio::awaitable<std::optional<std::string>> wait_for_public_relay(
    const endpoint::Endpoint& endpoint, const std::string& local_relay, Timing::ms limit) {
  auto watch = endpoint.addresses();
  auto found = co_await async::timeout(limit, [&]() -> asio::awaitable<std::optional<std::string>> {
    auto [list, version] = watch.current();
    for (;;) {
      if (auto relay = first_other_relay(list, local_relay)) co_return relay;
      auto next = co_await watch.next(version);
      if (!next) co_return std::nullopt;  // the endpoint closed
      std::tie(list, version) = std::move(*next);
    }
  }());
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

}  // namespace

void publish_relay(HostNet& net, const std::string& url) {
  for (auto& publisher : net.publishers)
    if (publisher.running) publisher.running->set_relay(url);
}

asio::awaitable<void> switch_relays(std::shared_ptr<Host> host, std::optional<std::string> tunnel) {
  if (!host->net) co_return;
  HostNet& net = *host->net;
  auto& endpoint = host->endpoint;

  std::optional<std::string> tunnel_relay, home_relay;
  bool on_public = false;
  if (tunnel) {
    bool was_public = false;
    {
      std::lock_guard lock(net.mu);
      was_public = net.on_public_relays;
    }
    if (was_public) {
      endpoint.insert_relay(formats::RelayEntry{net.local_relay, std::nullopt, std::nullopt});
      for (const auto& relay : net.public_relays) endpoint.remove_relay(relay.url);
    }
    publish_relay(net, *tunnel);
    tunnel_relay = std::move(tunnel);
  } else if (!net.public_relays.empty()) {
    for (const auto& relay : net.public_relays) endpoint.insert_relay(relay);
    endpoint.remove_relay(net.local_relay);
    on_public = true;
    home_relay =
        co_await wait_for_public_relay(endpoint, net.local_relay, host->timing.relay_watch);
    if (home_relay) publish_relay(net, *home_relay);
  }
  // Without public relays there is nothing to fall back to: the endpoint
  // keeps the local relay, so phones at home still reach it.

  bool changed = false;
  {
    std::lock_guard lock(net.mu);
    changed = net.tunnel_relay != tunnel_relay || net.home_relay != home_relay;
    net.tunnel_relay = std::move(tunnel_relay);
    net.home_relay = std::move(home_relay);
    net.on_public_relays = on_public;
  }
  if (!changed) co_return;
  auto info = host_info(net);
  nlohmann::json data = {{"mode", info["mode"]}, {"restart", false}, {"urls", info["urls"]}};
  broadcast_event(*host, std::nullopt, "net.changed", data);
}

}  // namespace kestrun::host
