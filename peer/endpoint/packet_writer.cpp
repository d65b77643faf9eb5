// What a connection sends: its streams' bytes by priority, in turns, and
// the library's own frames, packed into datagrams.
#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

void ConnectionState::write_packets() {
  if (phase != Phase::Handshaking && phase != Phase::Open) return;
  std::array<std::uint8_t, MAX_PACKET> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = now_ts();

  // Streams with something to send: higher priority first; streams of equal
  // priority take turns from one call to the next.
  std::vector<StreamCore*> order;
  if (phase == Phase::Open) {
    for (auto& [id, st] : streams)
      if (st->has_pending()) order.push_back(st.get());
    if (!order.empty()) {
      std::rotate(order.begin(), order.begin() + (round_robin++ % order.size()), order.end());
      std::stable_sort(order.begin(), order.end(),
                       [](auto* a, auto* b) { return a->priority > b->priority; });
    }
  }
  // Streams whose sender may be waiting for acknowledgements that will never
  // come: after the peer's STOP_SENDING the library drops their data without
  // a word. Naming such a stream in a write is how the library tells: it
  // refuses with STREAM_SHUT_WR before it builds a packet. The question is
  // asked with no room for a packet, so a stream that is fine sends
  // nothing: a probe that sent an empty STREAM frame would be answered by an
  // acknowledgement, which would bring the next probe, a packet every pacing
  // interval for as long as the bytes are in flight.
  if (phase == Phase::Open)
    for (auto& [id, st] : streams)
      if (st->can_send() && !st->fin_wanted && !st->has_pending() &&
          (st->out_base < st->out_end || !st->writers.empty())) {
        ngtcp2_ssize ignored = -1;
        auto rv = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), 0, &ignored, 0, id,
                                            nullptr, 0, ts);
        if (rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) {
          st->stopped = true;
          st->out.clear();
          st->out_base = st->out_sent = st->out_end;
          st->writers.wake_all();
        }
      }
  std::set<StreamCore*> blocked;
  std::array<ngtcp2_vec, 16> vecs{};
  // The library starts path MTU discovery as the handshake completes and
  // writes a due probe, a padded datagram larger than any the path has
  // carried yet, ahead of everything else. Right after the handshake that
  // would put a probe in front of the first stream bytes each way. Until
  // one probe time-out has passed, writes offer no more room than the path
  // has proven, which leaves every other packet as it was and keeps the
  // probe back; discovery then runs as usual.
  std::size_t room = buf.size();
  if (ts < probes_from) room = std::min(room, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));

  // Pacing: one pass sends at most the library's send quantum, then marks
  // when the next packet may leave; the connection's expiry includes that
  // moment, so the timer brings the next pass. A pass that sent a whole
  // window at once would fill the bottleneck's queue with it. Until the
  // first round-trip sample the library's pacing rate rests on its 333 ms
  // guess, which would hold the client's second flight back by some 25 ms
  // after its first packet: the handshake's few packets go out unpaced.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn, &stat);
  const bool paced = stat.first_rtt_sample_ts != UINT64_MAX;
  const std::size_t quantum = paced ? ngtcp2_conn_get_send_quantum(conn) : SIZE_MAX;
  std::size_t sent = 0;
  // Counted for the endpoint's pacing_counts(): a pass the timer runs right
  // after a cut one is the pacing at work.
  if (quantum_cut && in_timer) ++ep->pacing.resumed_by_timer;
  quantum_cut = false;

  for (int guard = 0; guard < 100'000 && sent < quantum; ++guard) {
    StreamCore* st = nullptr;
    for (auto* s : order)
      if (!blocked.count(s) && s->has_pending()) {
        st = s;
        break;
      }
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (st) {
      sid = st->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t skip = st->out_sent - st->out_base;
      for (auto& chunk : st->out) {
        if (nvec == vecs.size()) break;
        if (skip >= chunk.size()) {
          skip -= chunk.size();
          continue;
        }
        vecs[nvec].base = chunk.data() + skip;
        vecs[nvec].len = chunk.size() - skip;
        skip = 0;
        ++nvec;
      }
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
      if (st->fin_wanted && st->out_sent + offered == st->out_end)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), room, &written, flags, sid,
                                       nvec ? vecs.data() : nullptr, nvec, ts);
    if (st && written >= 0) {
      st->out_sent += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->out_sent == st->out_end)
        st->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Not our reset or finish (those streams are never offered): the
        // peer stopped the stream. Its bytes will not be sent; writers fail.
        st->stopped = true;
        st->out.clear();
        st->out_base = st->out_sent = st->out_end;
        st->writers.wake_all();
        blocked.insert(st);
        continue;
      }
      if (st && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(st);
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    send_on(ps.path, buf.data(), static_cast<std::size_t>(n));
    sent += static_cast<std::size_t>(n);
    // The path may change as packets go out (a validated path taking over).
    follow_path();
  }
  if (sent >= quantum) {
    quantum_cut = true;
    ++ep->pacing.cut;
  }
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

}  // namespace kestrun::endpoint::detail
