// A connection's core: packets in, local failures, the close with its closing
// period, and the end.
#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

// Text of a transport error code, with the TLS alert's name for crypto errors.
std::string transport_error_text(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
    return "TLS alert: " + std::string(name ? name : "unknown");
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "transport error 0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

ConnectionState::ConnectionState(std::shared_ptr<EndpointState> e, bool server, int socket_index)
    : ep(std::move(e)), server(server), socket_index(socket_index), timer(ep->executor) {
  ref.get_conn = get_conn_cb;
  ref.user_data = this;
}

ConnectionState::~ConnectionState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

namespace {
UdpAddress address_of(const ngtcp2_addr& addr) {
  UdpAddress out;
  if (!addr.addr || addr.addrlen == 0 || addr.addrlen > sizeof(sockaddr_storage)) return out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
}
}  // namespace

void ConnectionState::send_to(const UdpAddress& to, const std::uint8_t* data, std::size_t len) {
  if (socket_index < 0) {
    auto peer = ep->relay_peers.find(relay_peer_number(to));
    if (peer == ep->relay_peers.end()) return;
    auto* relay = ep->relay_by_id(peer->second.first);
    // A relay that left the relay map drops the datagram; the connection
    // times out unless another path takes over.
    if (relay) relay->link->send(peer->second.second, std::span(data, len));
    return;
  }
  auto& s = ep->sockets[socket_index];
  if (!s || !s->sock.is_open()) return;
  boost::system::error_code ec;
  // A full socket buffer drops the datagram; QUIC's loss recovery resends it.
  s->sock.send_to(asio::buffer(data, len), to, 0, ec);
}

void ConnectionState::send(const std::uint8_t* data, std::size_t len) {
  send_to(remote_address, data, len);
}

void ConnectionState::send_on(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  auto to = address_of(path.remote);
  send_to(to.port() == 0 ? remote_address : to, data, len);
}

void ConnectionState::follow_path() {
  if (!conn) return;
  auto now_at = address_of(ngtcp2_conn_get_path(conn)->remote);
  if (now_at.port() == 0 || now_at == remote_address) return;
  remote_address = now_at;
  to_sockaddr(now_at, remote, remote_len);
}

void ConnectionState::on_packet(const ngtcp2_path& path, const std::uint8_t* data,
                                std::size_t len) {
  if (phase == Phase::Gone) return;
  if (phase == Phase::Closing) {
    // The peer has not heard our close yet: say it again, ever more rarely.
    ++closing_received;
    if (!close_packet.empty() && (closing_received & (closing_received - 1)) == 0)
      send(close_packet.data(), close_packet.size());
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) {
    follow_path();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    CloseState why;
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      why = {CloseState::Kind::PeerApplication, cc.error_code, reason};
    } else {
      std::string text = "the peer ended the connection: " + transport_error_text(cc.error_code);
      if (!reason.empty()) text += " (" + reason + ")";
      why = {CloseState::Kind::Error, 0, text};
    }
    if (phase == Phase::Handshaking && failure.empty()) failure = why.reason;
    terminate(why);
    return;
  }
  fail(rv);
}

// A local failure: tell the peer (when the library has a packet for it) and end.
void ConnectionState::fail(int liberr) {
  if (phase == Phase::Gone) return;
  std::string text = failure.empty() ? std::string(ngtcp2_strerror(liberr)) : failure;
  if (liberr != NGTCP2_ERR_DROP_CONN && liberr != NGTCP2_ERR_IDLE_CLOSE && conn) {
    ngtcp2_connection_close_error cc{};
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    std::array<std::uint8_t, MAX_PACKET> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                                now_ts());
    if (n > 0) send_on(ps.path, buf.data(), static_cast<std::size_t>(n));
    if (liberr == NGTCP2_ERR_CRYPTO && failure.empty()) {
      if (auto alert = ngtcp2_conn_get_tls_alert(conn))
        text = "the handshake failed: " + transport_error_text(0x100u + alert);
    }
  }
  if (failure.empty()) failure = text;
  terminate({CloseState::Kind::Error, 0, text});
}

void ConnectionState::close_locked(std::uint64_t code, std::string_view reason) {
  if (phase == Phase::Closing || phase == Phase::Gone) return;
  auto ts = now_ts();
  if (conn) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, MAX_PACKET> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc, ts);
    if (n > 0) {
      close_packet.assign(buf.data(), buf.data() + n);
      send(close_packet.data(), close_packet.size());
    }
  }
  if (phase == Phase::Handshaking && failure.empty()) failure = "the connection was closed";
  state = {CloseState::Kind::ClosedByUs, code, std::string(reason)};
  phase = Phase::Closing;
  // The closing period: three probe time-outs, within the endpoint's bound.
  ngtcp2_duration period = conn ? 3 * ngtcp2_conn_get_pto(conn) : 0;
  closing_until = ts + std::min<ngtcp2_duration>(period, to_ns(ep->timing.drain_limit));
  // The closing period needs only the close packet and the connection ids:
  // the library's state, with its packet keys, goes now rather than when
  // the period ends.
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  for (auto& [id, st] : streams) st->out.clear();
  wake_all();
  // The timer may be armed for a moment of the open connection: move it to
  // the end of the period instead of waking early to find nothing due.
  timer_at = UINT64_MAX;
  schedule_timer();
}

void ConnectionState::wake_all() {
  handshake_waiters.wake_all();
  closed_waiters.wake_all();
  accept_waiters.wake_all();
  open_waiters.wake_all();
  for (auto& [id, st] : streams) {
    st->readers.wake_all();
    st->writers.wake_all();
  }
}

void ConnectionState::terminate(CloseState why) {
  if (phase == Phase::Gone) return;
  auto keep = shared_from_this();  // the endpoint's set may hold the last reference
  if (phase != Phase::Closing) state = std::move(why);
  phase = Phase::Gone;
  wake_all();
  timer.cancel();
  for (auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  }
  cids.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  // Stream bytes are no longer needed by the library; readers keep theirs.
  for (auto& [id, st] : streams) st->out.clear();
  ep->connections.erase(shared_from_this());
  if (ep->connections.empty()) ep->drained.wake_all();
}

}  // namespace kestrun::endpoint::detail
