// A connection's timer: the library's deadlines, the closing period's end,
// and the flush queued after the coroutines a packet woke.
#include <boost/asio/post.hpp>

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

// The timer is armed for the earliest moment the library needs us. It is
// moved only to an earlier moment: re-arming costs a system call and the
// library's deadline moves later after almost every packet, so a timer that
// fires too early simply finds nothing due and arms itself again.
void ConnectionState::schedule_timer() {
  if (phase == Phase::Gone) return;
  ngtcp2_tstamp at = phase == Phase::Closing ? closing_until
                                             : std::min(ngtcp2_conn_get_expiry(conn), next_probe());
  if (at == UINT64_MAX || at >= timer_at) return;
  // A moment already past (typically the pacing time of the packets just
  // written, reckoned from when the write began) needs no timer: the
  // handler is queued as it is, which saves the timer's system calls.
  if (at <= now_ts()) {
    if (expiry_queued) return;
    expiry_queued = true;
    asio::post(ep->executor, [c = shared_from_this()] {
      std::lock_guard lock(c->ep->mu);
      c->expiry_queued = false;
      c->on_timer();
    });
    return;
  }
  timer_at = at;
  timer.expires_at(from_ts(at));
  timer.async_wait([c = shared_from_this(),
                    generation = ++timer_generation](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::lock_guard lock(c->ep->mu);
    if (generation != c->timer_generation) return;  // re-armed since
    c->timer_at = UINT64_MAX;
    c->on_timer();
  });
}

// Writes what the library has to send from a handler of its own, queued
// after the coroutines woken so far: an answer such a coroutine writes at
// once (the first stream bytes after the handshake, the response to a
// request) then leaves with the acknowledgements and the library's own
// frames (path MTU probe, new connection ids) instead of behind them.
void ConnectionState::flush_soon() {
  if (flush_queued || phase == Phase::Gone) return;
  flush_queued = true;
  asio::post(ep->executor, [c = shared_from_this()] {
    std::lock_guard lock(c->ep->mu);
    c->flush_queued = false;
    c->write_packets();
    c->schedule_timer();
  });
}

void ConnectionState::on_timer() {
  if (phase == Phase::Gone) return;
  auto ts = now_ts();
  if (phase == Phase::Closing) {
    if (ts >= closing_until)
      terminate(state);
    else
      schedule_timer();
    return;
  }
  if (next_probe() <= ts) probe_now(ts);
  if (phase != Phase::Open && phase != Phase::Handshaking) return;
  if (ngtcp2_conn_get_expiry(conn) > ts) {  // woken early: nothing is due yet
    schedule_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (phase == Phase::Handshaking && failure.empty()) failure = "the handshake timed out";
    terminate({CloseState::Kind::TimedOut, 0, {}});
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  in_timer = true;
  write_packets();
  in_timer = false;
  schedule_timer();
}

// The library's loss timer doubles with every probe that goes unanswered:
// after a few seconds without a network its next probe may be many seconds
// away, and a request sent into the silence would wait that long after the
// network came back. While it backs off, a keep-alive probe of our own goes
// out every PROBE_CAP: the first one that gets through is acknowledged, which
// ends the back-off and lets the library resend what was lost at once. The
// library writes that PING only where the congestion window has room: during
// a download the window is full of the packets lost in the silence, so there
// the next packet is the library's own backed-off probe.
ngtcp2_tstamp ConnectionState::next_probe() {
  if (phase != Phase::Open || !conn) return UINT64_MAX;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.pto_count == 0 || stat.bytes_in_flight == 0) {
    backoff_probe = 0;
    return UINT64_MAX;
  }
  if (backoff_probe == 0) backoff_probe = now_ts();
  return backoff_probe + to_ns(PROBE_CAP);
}

void ConnectionState::probe_now(ngtcp2_tstamp ts) {
  backoff_probe = ts;
  // A keep-alive due at once makes the library write a PING now.
  ngtcp2_conn_set_keep_alive_timeout(conn, 1);
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv == 0) write_packets();
  if (conn) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ep->timing.keep_alive));
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate({CloseState::Kind::TimedOut, 0, {}});
  } else if (rv != 0) {
    fail(rv);
  }
}

}  // namespace kestrun::endpoint::detail
