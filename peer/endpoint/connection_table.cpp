// The endpoint's connection table: datagrams routed to their connection by
// connection id, new connections admitted from them (caps on handshakes in
// progress, Retry), and the sockets' reads.
#include <ngtcp2/ngtcp2_crypto.h>

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

void to_sockaddr(const UdpAddress& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, a.data(), a.size());
  len = static_cast<socklen_t>(a.size());
}

namespace {

// Handshakes in progress as the server, in all and from one address.
struct Handshakes {
  std::size_t total = 0;
  std::size_t from_address = 0;
};

// Recounted from the set for each new connection attempt, so there are no counters to keep in step
// as handshakes finish or fail. Ports are ignored: two clients on one address both add to
// from_address.
Handshakes count_handshakes(const std::set<std::shared_ptr<ConnectionState>>& connections,
                            const UdpAddress& from) {
  Handshakes n;
  for (auto& c : connections) {
    if (!c->server || c->phase != Phase::Handshaking) continue;
    ++n.total;
    if (c->remote_address.address() == from.address()) ++n.from_address;
  }
  return n;
}

const ngtcp2_sockaddr* sockaddr_of(const UdpAddress& a) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(a.data());
}

}  // namespace

// Needs a real socket index; the negative one of a relay must not get here. A lost reply costs
// little, as a QUIC client repeats its Initial.
void EndpointState::send_stateless(int index, const UdpAddress& to, const std::uint8_t* data,
                                   std::size_t len) {
  auto& s = sockets[index];
  if (!s || !s->sock.is_open()) return;
  boost::system::error_code ignored;
  s->sock.send_to(asio::buffer(data, len), to, 0, ignored);
}

// Decides in order: a Retry token is checked, then a direct client without one may be sent a
// Retry, then the caps apply. Say retry_from is 8 and 8 handshakes are running: a direct client
// gets a Retry, returns with the token, skips the second step and is then held only to the caps. A
// nullptr result means that nothing is kept for this client.
std::shared_ptr<ConnectionState> EndpointState::admit_initial(int index, const UdpAddress& from,
                                                              const ngtcp2_pkt_hd& hd) {
  const auto counted = count_handshakes(connections, from);
  const bool direct = index >= 0;
  std::optional<ngtcp2_cid> original_dcid;
  if (direct && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The token ties together the client's address, the version and the id that the Retry gave it,
    // which is now hd.dcid. Verifying it recovers the id the client chose at first, so the
    // endpoint had to store nothing in between.
    ngtcp2_cid odcid{};
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, sockaddr_of(from),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         to_ns(options.retry_token_lifetime), now_ts()) != 0) {
      // A token this endpoint did not give to this address, or a stale one:
      // the client is told, with nothing kept.
      std::array<std::uint8_t, 256> buf{};
      auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                    &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) send_stateless(index, from, buf.data(), static_cast<std::size_t>(n));
      return nullptr;
    }
    original_dcid = odcid;
  }
  // Other tokens (this endpoint issues none) count as none.
  if (direct && !original_dcid && counted.total >= options.retry_from) {
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = CID_LEN;
    new_cid(retry_scid.data, CID_LEN);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto token_len = ngtcp2_crypto_generate_retry_token(
        token.data(), token_secret.data(), token_secret.size(), hd.version, sockaddr_of(from),
        static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, now_ts());
    if (token_len < 0) return nullptr;
    std::array<std::uint8_t, MAX_PACKET> buf{};
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid,
                                       &hd.dcid, token.data(), static_cast<std::size_t>(token_len));
    if (n > 0) send_stateless(index, from, buf.data(), static_cast<std::size_t>(n));
    return nullptr;
  }
  // These caps hold for relayed clients and for those with a valid token too. The new connection
  // is not in the counts yet, so >= stops the total at MAX_HANDSHAKES.
  if (counted.total >= MAX_HANDSHAKES || counted.from_address >= MAX_HANDSHAKES_PER_ADDRESS)
    return nullptr;
  return accept_new(index, from, hd, original_dcid ? &*original_dcid : nullptr);
}

// Registers the connection only once the library's state and TLS are both set up. On an earlier
// failure, letting go of c runs its destructor, which frees whatever was created.
std::shared_ptr<ConnectionState> EndpointState::accept_new(int index, const UdpAddress& from,
                                                           const ngtcp2_pkt_hd& hd,
                                                           const ngtcp2_cid* original_dcid) {
  auto c = std::make_shared<ConnectionState>(shared_from_this(), true, index);
  if (index < 0) {
    auto local = relay_address(from.port(), 0);
    to_sockaddr(local, c->local, c->local_len);
  } else {
    auto& s = *sockets[index];
    c->local = s.local;
    c->local_len = s.local_len;
  }
  c->remote_address = from;
  to_sockaddr(from, c->remote, c->remote_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                   nullptr};
  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  new_cid(scid.data, CID_LEN);
  ngtcp2_settings settings;
  fill_settings(settings, timing, options.congestion);
  ngtcp2_transport_params params;
  fill_params(params, timing);
  if (original_dcid) {
    // The client came back after a Retry: the ids it used are bound into the
    // handshake, and its address counts as validated.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  reset_token(params.stateless_reset_token, scid);
  auto callbacks = make_callbacks(true);
  // c.get() is a plain pointer for the callbacks and keeps nothing alive. That works because the
  // library's connection is deleted at the latest by ConnectionState's own destructor.
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0)
    return nullptr;
  if (!setup_tls(*c, nullptr)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(timing.keep_alive));
  register_cid(c, scid.data, scid.datalen);
  // The client goes on using this id until it has learned scid. Without the entry its repeated
  // Initial would look new and start a second connection.
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  connections.insert(c);
  return c;
}

void EndpointState::handle_datagram(int index, const UdpAddress& from, const std::uint8_t* data,
                                    std::size_t len,
                                    std::vector<std::shared_ptr<ConnectionState>>& touched) {
  ngtcp2_version_cid vc{};
  // Short headers do not carry the id's length, so CID_LEN has to match the length of the ids this
  // endpoint hands out.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  std::shared_ptr<ConnectionState> c;
  if (vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    // A new connection. An endpoint without protocol ids, or one that is
    // closing, takes none.
    if (protocols.empty() || closing) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    c = admit_initial(index, from, hd);
    if (!c) return;
    // Handshakes that ended before anyone took them hold no more than their
    // handle; they leave the queue here rather than pile up in it.
    std::erase_if(incoming, [](auto& waiting) { return waiting->phase == Phase::Gone; });
    incoming.push_back(c);
    accept_waiters.wake_one();
  }
  // The path takes the datagram's own source rather than c->remote, so the library can see that a
  // peer has moved; follow_path then updates the stored address.
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  to_sockaddr(from, remote, remote_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&remote), remote_len},
                   nullptr};
  c->on_packet(path, data, len);
  // Listed once per batch, however many of its datagrams arrived.
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void EndpointState::start_receive(int index) {
  auto& s = *sockets[index];
  s.receiving = true;
  // Only one receive may be outstanding per socket, because each writes to the same s.buffer and
  // s.from. The captured self keeps the endpoint alive until the handler has run.
  s.sock.async_receive_from(
      asio::buffer(s.buffer), s.from,
      [self = shared_from_this(), index](const boost::system::error_code& ec, std::size_t n) {
        self->on_receive(index, ec, n);
      });
}

void EndpointState::on_receive(int index, const boost::system::error_code& ec, std::size_t n) {
  std::lock_guard lock(mu);
  auto& s = *sockets[index];
  s.receiving = false;
  if (ec) {
    if (ec == asio::error::operation_aborted || !s.sock.is_open()) return;
    // A passing error (an ICMP report of an unreachable peer): keep going.
    start_receive(index);
    return;
  }
  std::vector<std::shared_ptr<ConnectionState>> touched;
  handle_datagram(index, s.from, s.buffer.data(), n, touched);
  // Starts at 1 because the asynchronous receive brought the first datagram: a RECEIVE_BATCH of 4
  // would read up to 3 more. The socket has to be non-blocking, so that an empty queue ends the
  // loop with an error instead of stalling it with mu held.
  for (int i = 1; i < RECEIVE_BATCH; ++i) {
    boost::system::error_code more;
    auto got = s.sock.receive_from(asio::buffer(s.buffer), s.from, 0, more);
    if (more) break;
    handle_datagram(index, s.from, s.buffer.data(), got, touched);
  }
  // Waiting for the end of the batch lets one flush answer several datagrams of a connection.
  for (auto& c : touched) c->flush_soon();
  if (s.sock.is_open()) start_receive(index);
}

}  // namespace kestrun::endpoint::detail
