// The endpoint's connection table: datagrams routed to their connection by
// connection id, new connections accepted from them, and the sockets' reads.
#include "peer/endpoint/state.hpp"

namespace kestrun::endpoint::detail {

void to_sockaddr(const UdpAddress& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, a.data(), a.size());
  len = static_cast<socklen_t>(a.size());
}

std::shared_ptr<ConnCore> EndpointCore::accept_new(int index, const UdpAddress& from,
                                                   const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, index);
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
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  reset_token(params.stateless_reset_token, scid);
  auto callbacks = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0)
    return nullptr;
  if (!setup_tls(*c, nullptr)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(timing.keep_alive));
  register_cid(c, scid.data, scid.datalen);
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  connections.insert(c);
  return c;
}

void EndpointCore::handle_datagram(int index, const UdpAddress& from, const std::uint8_t* data,
                                   std::size_t len,
                                   std::vector<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  std::shared_ptr<ConnCore> c;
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
    c = accept_new(index, from, hd);
    if (!c) return;
    incoming.push_back(c);
    accept_waiters.wake_one();
  }
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  to_sockaddr(from, remote, remote_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&remote), remote_len},
                   nullptr};
  c->on_packet(path, data, len);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void EndpointCore::start_receive(int index) {
  auto& s = *sockets[index];
  s.receiving = true;
  s.sock.async_receive_from(
      asio::buffer(s.buffer), s.from,
      [self = shared_from_this(), index](const boost::system::error_code& ec, std::size_t n) {
        self->on_receive(index, ec, n);
      });
}

void EndpointCore::on_receive(int index, const boost::system::error_code& ec, std::size_t n) {
  std::lock_guard lock(mu);
  auto& s = *sockets[index];
  s.receiving = false;
  if (ec) {
    if (ec == asio::error::operation_aborted || !s.sock.is_open()) return;
    // A passing error (an ICMP report of an unreachable peer): keep going.
    start_receive(index);
    return;
  }
  std::vector<std::shared_ptr<ConnCore>> touched;
  handle_datagram(index, s.from, s.buffer.data(), n, touched);
  for (int i = 1; i < RECEIVE_BATCH; ++i) {
    boost::system::error_code more;
    auto got = s.sock.receive_from(asio::buffer(s.buffer), s.from, 0, more);
    if (more) break;
    handle_datagram(index, s.from, s.buffer.data(), got, touched);
  }
  for (auto& c : touched) c->flush_soon();
  if (s.sock.is_open()) start_receive(index);
}

}  // namespace kestrun::endpoint::detail
