// A connection's handle: its streams opened and accepted, its close, its
// TLS exporter and its path.
#include "peer/endpoint/connection.hpp"

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint {

using detail::ConnectionState;
using detail::ConnHandle;
using detail::Phase;
using detail::StreamCore;

std::string describe(const CloseState& s) {
  using K = CloseState::Kind;
  switch (s.kind) {
    case K::Open:
      return "open";
    case K::TimedOut:
      return "timed out";
    case K::ClosedByUs:
      return "closed by us: " + std::to_string(s.code) + " " + s.reason;
    case K::PeerApplication:
      return "closed by the peer: " + std::to_string(s.code) + " " + s.reason;
    case K::Error:
      return s.reason;
  }
  return s.reason;
}

// A connection that has reached Phase::Gone has no selected path, so a log line written after that
// says "unknown".
std::string_view path_kind(const Connection& connection) {
  auto p = connection.selected_path();
  if (!p) return "unknown";
  return p->kind == Path::Kind::Relay ? "relay" : "direct";
}

// Needs a non-null handle_, which a default-constructed Connection lacks. A value-initialized Key
// comes back while no peer key is recorded.
Key Connection::remote_key() const {
  std::lock_guard lock(handle_->core->ep->mu);
  return handle_->core->peer_key.value_or(Key{});
}

std::string Connection::protocol() const {
  std::lock_guard lock(handle_->core->ep->mu);
  return handle_->core->protocol;
}

asio::awaitable<Result<BiStream, std::string>> Connection::open_bi() {
  auto h = handle_;
  auto c = h->core;
  auto got = co_await async::wait_for(
      c->ep->mu, c->open_waiters,
      [&]() -> std::optional<Result<std::shared_ptr<StreamCore>, std::string>> {
        // This check has to come before the library call, because close_locked and terminate
        // delete conn and leave it null.
        if (auto closed = c->closed_text()) return kestrun::fail(*closed);
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
        // The peer's stream limit is used up. Returning nullopt keeps the coroutine waiting on
        // open_waiters; wake_all also wakes it at the close, and the check above then ends the
        // wait with an error.
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
        if (rv != 0) return kestrun::fail(std::string(ngtcp2_strerror(rv)));
        auto st = std::make_shared<StreamCore>(id, true);
        st->send_handle = st->recv_handle = true;
        c->streams[id] = st;
        return st;
      });
  if (!got) co_return kestrun::fail(std::move(got).error());
  co_return BiStream{SendStream(h, *got), RecvStream(h, *got)};
}

asio::awaitable<Result<BiStream, std::string>> Connection::accept_bi() {
  auto h = handle_;
  auto c = h->core;
  auto got = co_await async::wait_for(
      c->ep->mu, c->accept_waiters,
      [&]() -> std::optional<Result<std::shared_ptr<StreamCore>, std::string>> {
        // The queue is looked at before the close, so a stream the peer opened earlier can still
        // be taken after the connection has ended, provided c->stream still finds it.
        if (!c->incoming_bidi.empty()) {
          auto id = c->incoming_bidi.front();
          c->incoming_bidi.pop_front();
          auto st = c->stream(id);
          if (st) {
            st->send_handle = st->recv_handle = true;
            return st;
          }
        }
        if (auto closed = c->closed_text()) return kestrun::fail(*closed);
        return std::nullopt;
      });
  if (!got) co_return kestrun::fail(std::move(got).error());
  co_return BiStream{SendStream(h, *got), RecvStream(h, *got)};
}

Result<SendStream, std::string> Connection::open_uni() {
  auto c = handle_->core;
  std::lock_guard lock(c->ep->mu);
  if (auto closed = c->closed_text()) return kestrun::fail(*closed);
  std::int64_t id = -1;
  // Unlike open_bi this does not wait: a used-up stream limit is returned as an error like any
  // other refusal.
  if (int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr); rv != 0)
    return kestrun::fail(std::string(ngtcp2_strerror(rv)));
  // Not reached while peers allow none; kept correct all the same.
  auto st = std::make_shared<StreamCore>(id, true);
  st->send_handle = true;
  // Nothing can arrive on a unidirectional stream opened from this side, so its receiving half
  // counts as finished from the start.
  st->in_fin = true;
  c->streams[id] = st;
  return SendStream(handle_, st);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(handle_->core->ep->mu);
  handle_->core->close_locked(code, reason);
}

CloseState Connection::close_state() const {
  std::lock_guard lock(handle_->core->ep->mu);
  return handle_->core->state;
}

asio::awaitable<CloseState> Connection::closed() const {
  auto c = handle_->core;
  co_return co_await async::wait_for(
      c->ep->mu, c->closed_waiters, [&]() -> std::optional<CloseState> {
        // The wait ends as soon as the closing period begins, not when it is over. A local
        // close(403, "unpaired") therefore yields ClosedByUs with 403 at once, and terminate keeps
        // that state when the period runs out.
        if (c->phase == Phase::Open || c->phase == Phase::Handshaking) return std::nullopt;
        return c->state;
      });
}

Result<std::vector<std::uint8_t>, std::string> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  auto c = handle_->core;
  std::lock_guard lock(c->ep->mu);
  // An empty protocol marks a handshake that has not finished. The close deletes conn but not tls,
  // which lives until the ConnectionState is destroyed, so an export still works afterwards.
  if (!c->tls || c->protocol.empty())
    return kestrun::fail(std::string("the handshake has not completed"));
  std::vector<std::uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(c->tls, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return kestrun::fail(detail::gnutls_text(rv));
  return out;
}

std::vector<Path> Connection::paths() const {
  if (auto p = selected_path()) return {*p};
  return {};
}

std::optional<Path> Connection::selected_path() const {
  auto c = handle_->core;
  std::lock_guard lock(c->ep->mu);
  if (c->phase == Phase::Gone) return std::nullopt;
  // A negative socket_index marks a connection that runs over a relay. The number in the synthetic
  // address leads through relay_peers to the relay's id; if either lookup finds nothing, the path
  // is still returned, with an empty relay_url.
  if (c->socket_index < 0) {
    Path p{Path::Kind::Relay, c->remote_address, {}};
    auto peer = c->ep->relay_peers.find(detail::relay_peer_number(c->remote_address));
    if (peer != c->ep->relay_peers.end())
      if (auto* r = c->ep->relay_by_id(peer->second.first)) p.relay_url = r->entry.url;
    return p;
  }
  return Path{Path::Kind::Direct, c->remote_address, {}};
}

}  // namespace kestrun::endpoint
