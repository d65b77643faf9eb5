// Relay paths: the endpoint's link to every relay of its relay map, the
// synthetic addresses of the peers behind them, and the datagrams both ways.
#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

// Packs a peer number into an IPv6 address, lowest byte last, with the relay id as the port: peer
// 0x0102 puts 0x02 in b[15] and 0x01 in b[14]. The same peer behind two relays thus has two
// distinct addresses.
UdpAddress relay_address(std::uint16_t relay_id, std::uint64_t peer) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(peer >> (8 * i));
  return UdpAddress(asio::ip::address_v6(b), relay_id);
}
// The inverse of relay_address: reads bytes 8 to 15 back, highest first. to_v6 throws on an IPv4
// address, so only relay addresses belong here.
std::uint64_t relay_peer_number(const UdpAddress& a) {
  auto b = a.address().to_v6().to_bytes();
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | b[i];
  return n;
}

// Rebuilds both lists from scratch, so a dropped relay vanishes from them without further
// bookkeeping. Only connected relays count as addresses, while the states include every relay.
void EndpointState::publish_relays() {
  std::vector<RelayState> states;
  std::vector<std::string> addresses;
  for (auto& r : relays) {
    states.push_back(r.state);
    if (r.state.kind == RelayState::Kind::Connected) addresses.push_back(r.entry.url);
  }
  for (auto& sock : sockets)
    if (sock) {
      auto a = sock->local_address;
      // An IPv6 address needs brackets, or its last group could not be told from the port.
      addresses.push_back(a.address().is_v6()
                              ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                              : a.address().to_string() + ":" + std::to_string(a.port()));
    }
  // Addresses first: whoever sees a relay connected may read them at once,
  // possibly on another thread.
  address_watch.set(std::move(addresses));
  relay_watch.set(std::move(states));
  relay_waiters.wake_all();
}

void EndpointState::add_relay(const RelayEntry& entry) {
  // A url has at most one slot; adding it again changes nothing, not even the token.
  if (closed || relay_by_url(entry.url)) return;
  RelaySlot slot;
  slot.entry = entry;
  slot.id = next_relay_id++;
  slot.state.url = entry.url;
  kestrun::relays::Dial dial;
  dial.url = entry.url;
  dial.token = entry.token;
  if (options.relay_ca_file) dial.ca_file = *options.relay_ca_file;
  kestrun::relays::LinkCallbacks callbacks;
  // The slot owns the link and the link holds the callbacks, so a strong pointer here would form a
  // cycle that keeps the endpoint alive. The slot is named by id because relays may move its
  // elements as it grows.
  std::weak_ptr<EndpointState> weak = shared_from_this();
  auto id = slot.id;
  callbacks.datagrams = [weak, id](std::span<const kestrun::relays::Datagram> datagrams) {
    if (auto core = weak.lock()) core->on_relay_datagrams(id, datagrams);
  };
  callbacks.state = [weak, id](kestrun::relays::LinkState st,
                               const std::optional<std::string>& error) {
    auto core = weak.lock();
    if (!core) return;
    auto kind = st == kestrun::relays::LinkState::Connected ? RelayState::Kind::Connected
                : st == kestrun::relays::LinkState::Ended   ? RelayState::Kind::Ended
                                                            : RelayState::Kind::Connecting;
    core->on_relay_state(id, kind, error);
  };
  slot.link =
      kestrun::relays::Link::start(executor, std::move(dial), secret.seed, std::move(callbacks));
  relays.push_back(std::move(slot));
  publish_relays();
}

void EndpointState::drop_relay(const std::string& url) {
  auto it = std::find_if(relays.begin(), relays.end(), [&](auto& r) { return r.entry.url == url; });
  if (it == relays.end()) return;
  // The link is stopped before its slot goes. A callback that still arrives afterwards finds no
  // slot under its id and is ignored.
  it->link->stop();
  relays.erase(it);
  publish_relays();
}

void EndpointState::on_relay_state(std::uint16_t id, RelayState::Kind kind,
                                   std::optional<std::string> error) {
  // Link callbacks take the endpoint's mutex themselves, so they must not run on a thread that
  // already holds it, unless mu is recursive.
  std::lock_guard lock(mu);
  auto* r = relay_by_id(id);
  if (!r) return;
  r->state.kind = kind;
  r->state.error = std::move(error);
  publish_relays();
}

void EndpointState::on_relay_datagrams(std::uint16_t id,
                                       std::span<const kestrun::relays::Datagram> datagrams) {
  std::lock_guard lock(mu);
  if (closed || !relay_by_id(id)) return;
  // As for a socket's batch: every datagram first, then one write per
  // connection, so that one acknowledgement covers them all.
  std::vector<std::shared_ptr<ConnectionState>> touched;
  for (auto& d : datagrams)
    handle_datagram(-1, relay_peer_address(id, d.key), d.payload.data(), d.payload.size(), touched);
  // touched collects the connections that handle_datagram reached, and each gets its write here,
  // after the whole batch is in.
  for (auto& c : touched) c->flush_soon();
}

}  // namespace kestrun::endpoint::detail
