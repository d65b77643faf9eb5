// A connection's timer: the library's deadlines, the closing period's end,
// and the flush queued after the coroutines a packet woke.
#include <boost/asio/post.hpp>

#include "peer/endpoint/state.hpp"

namespace kestrun::endpoint::detail {

// The timer is armed for the earliest moment the library needs us. It is
// moved only to an earlier moment: re-arming costs a system call and the
// library's deadline moves later after almost every packet, so a timer that
// fires too early simply finds nothing due and arms itself again.
void ConnCore::schedule_timer() {
  if (phase == Phase::Gone) return;
  ngtcp2_tstamp at = phase == Phase::Closing ? closing_until : ngtcp2_conn_get_expiry(conn);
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
void ConnCore::flush_soon() {
  if (flush_queued || phase == Phase::Gone) return;
  flush_queued = true;
  asio::post(ep->executor, [c = shared_from_this()] {
    std::lock_guard lock(c->ep->mu);
    c->flush_queued = false;
    c->write_packets();
    c->schedule_timer();
  });
}

void ConnCore::on_timer() {
  if (phase == Phase::Gone) return;
  auto ts = now_ts();
  if (phase == Phase::Closing) {
    if (ts >= closing_until)
      terminate(state);
    else
      schedule_timer();
    return;
  }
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
  write_packets();
  schedule_timer();
}

}  // namespace kestrun::endpoint::detail
