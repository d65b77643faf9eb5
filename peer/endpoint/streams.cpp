// The two halves of a stream: bytes handed to the library as the send buffer
// allows, and bytes read in order with the credit given back as they go.
#include "peer/endpoint/connection.hpp"

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint {

using detail::ConnectionState;
using detail::ConnHandle;
using detail::Phase;
using detail::SEND_BUFFER;
using detail::SEND_CHUNK;
using detail::stream_error;
using detail::StreamCore;
using detail::StreamKind;

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    // The stream held until now moves into old, whose destructor gives it up at the end of this
    // block, once the new pointers are in place. Without the self-check above, assigning a handle
    // to itself would give up its own stream.
    RecvStream old(std::move(*this));
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!stream_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto& st = *stream_;
  // The peer is told to stop only while something is left to refuse. A stream already released,
  // reset by the peer, or read to its end skips this; one whose end has arrived with 5 bytes still
  // unread does not.
  if (!st.released && !st.in_reset && !(st.in_fin && st.in_bytes == 0) && c->conn &&
      c->phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_read(c->conn, st.id, 0);
    // Unread bytes still count against the connection's flow control, so their credit is returned.
    // This has to happen before in_bytes is zeroed.
    c->give_credit(st.id, st.in_bytes, false);
    st.in.clear();
    st.in_bytes = 0;
    st.released = true;
    c->write_packets();
    c->schedule_timer();
  }
  st.recv_handle = false;
  c->forget_stream_if_done(stream_);
}

std::int64_t RecvStream::id() const {
  return stream_->id;
}

// Gives up reading while the handle stays alive: later reads fail with "the stream was released".
// The first call decides the code and later ones do nothing. On a connection that is not open, the
// buffered bytes are still dropped but nothing is sent.
void RecvStream::release(std::uint64_t code) {
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto& st = *stream_;
  if (st.released) return;
  st.released = true;
  if (c->conn && c->phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_read(c->conn, st.id, code);
    c->give_credit(st.id, st.in_bytes, false);
    c->write_packets();
    c->schedule_timer();
  }
  st.in.clear();
  st.in_bytes = 0;
  st.in_front = 0;
  st.readers.wake_all();
}

// The order of the checks sets what a reader sees. A reset or a release wins over bytes still
// buffered, while the end of the stream or a closed connection shows only once the buffer is
// drained. An empty optional leaves the coroutine waiting on readers.
asio::awaitable<Result<std::size_t, StreamError>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto c = conn_->core;
  auto st = stream_;
  co_return co_await async::wait_for(
      c->ep->mu, st->readers, [&]() -> std::optional<Result<std::size_t, StreamError>> {
        if (st->in_reset)
          return kestrun::fail(stream_error(
              StreamKind::Stream,
              "the peer reset the stream (code " + std::to_string(*st->in_reset) + ")"));
        if (st->released)
          return kestrun::fail(stream_error(StreamKind::Stream, "the stream was released"));
        if (st->in_bytes > 0) {
          std::size_t copied = 0;
          // One read may span several chunks and stop inside one. With chunks of 6 and 8 bytes and
          // a 10-byte buffer, the first chunk is popped, 4 bytes come from the second, in_front
          // becomes 4 and in_bytes drops from 14 to 4.
          while (copied < buffer.size() && !st->in.empty()) {
            auto& front = st->in.front();
            std::size_t take = std::min(buffer.size() - copied, front.size() - st->in_front);
            std::memcpy(buffer.data() + copied, front.data() + st->in_front, take);
            copied += take;
            st->in_front += take;
            if (st->in_front == front.size()) {
              st->in.pop_front();
              st->in_front = 0;
            }
          }
          st->in_bytes -= copied;
          // Credit goes back as the reader consumes, so the peer can send
          // more; it leaves once this reader has had its turn.
          if (c->phase == Phase::Open) {
            c->give_credit(st->id, copied, !st->quic_closed);
            c->flush_soon();
          }
          return copied;
        }
        // Zero means the end of the stream only to a caller that passed a non-empty buffer.
        if (st->in_fin || buffer.empty()) return std::size_t{0};
        if (c->phase != Phase::Open)
          return kestrun::fail(stream_error(StreamKind::Stream, *c->closed_text()));
        return std::nullopt;
      });
}

// Fills the whole buffer or fails. Bytes read before a failure are consumed and stay at the front
// of the buffer: asking for 10 and getting 6 before the end gives EndOfStream. An empty buffer
// succeeds without touching the stream.
asio::awaitable<Result<void, StreamError>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(done));
    if (!n) co_return kestrun::fail(std::move(n).error());
    if (*n == 0)
      co_return kestrun::fail(stream_error(StreamKind::EndOfStream, "the stream ended early"));
    done += *n;
  }
  co_return Result<void, StreamError>{};
}

SendStream::SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream old(std::move(*this));
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!stream_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto& st = *stream_;
  // Dropping the handle ends the stream the way finish does, so a writer that gives up halfway has
  // to call reset first if the peer must not take the data as complete.
  if (!st.fin_wanted && st.can_send() && c->phase == Phase::Open) {
    st.fin_wanted = true;
    c->write_packets();
    c->schedule_timer();
  }
  st.send_handle = false;
  c->forget_stream_if_done(stream_);
}

std::int64_t SendStream::id() const {
  return stream_->id;
}

void SendStream::set_priority(int priority) {
  std::lock_guard lock(conn_->core->ep->mu);
  stream_->priority = priority;
}

int SendStream::priority() const {
  std::lock_guard lock(conn_->core->ep->mu);
  return stream_->priority;
}

namespace {
// Tells why no more can be sent, or nothing if sending is possible. The caller holds the
// endpoint's mutex. The stream's own reasons come before the connection's, and a stream closed
// before fin_wanted was set is reported as stopped by the peer.
std::optional<StreamError> send_refusal(const ConnectionState& c, const StreamCore& st) {
  if (st.out_reset) return stream_error(StreamKind::Stream, "the stream was reset");
  if (st.stopped || (st.quic_closed && !st.fin_wanted))
    return stream_error(StreamKind::Stream, "the peer stopped reading the stream");
  if (st.fin_wanted) return stream_error(StreamKind::Stream, "the stream was finished");
  if (auto closed = c.closed_text()) return stream_error(StreamKind::Stream, *closed);
  return std::nullopt;
}
}  // namespace

asio::awaitable<Result<void, StreamError>> SendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  auto c = conn_->core;
  auto st = stream_;
  std::size_t done = 0;
  // The body runs at least once, so even an empty write reports a finished or reset stream.
  do {
    auto queued = co_await async::wait_for(
        c->ep->mu, st->writers, [&]() -> std::optional<Result<std::size_t, StreamError>> {
          if (auto refused = send_refusal(*c, *st)) return kestrun::fail(std::move(*refused));
          std::uint64_t held = st->out_end - st->out_base;
          if (held >= SEND_BUFFER) return std::nullopt;
          // The test above keeps the subtraction from wrapping. With 5000 bytes left and room for
          // 3000, at most 3000 are taken, and the rest waits for a later round.
          std::size_t take = std::min<std::size_t>(
              {bytes.size() - done, SEND_CHUNK, static_cast<std::size_t>(SEND_BUFFER - held)});
          // The bytes are copied, so the caller's span must stay valid only until write_all
          // completes. Success means that everything was queued, not that the peer has it.
          if (take) st->out.emplace_back(bytes.begin() + done, bytes.begin() + done + take);
          st->out_end += take;
          c->write_packets();
          c->schedule_timer();
          // The write may have shown that the peer stopped the stream.
          if (auto refused = send_refusal(*c, *st)) return kestrun::fail(std::move(*refused));
          return take;
        });
    if (!queued) co_return kestrun::fail(std::move(queued).error());
    done += *queued;
  } while (done < bytes.size());
  co_return Result<void, StreamError>{};
}

// Does not wait for queued bytes to be delivered. A second call fails, because fin_wanted is then
// a refusal.
Result<void, StreamError> SendStream::finish() {
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  if (auto refused = send_refusal(*c, *stream_)) return kestrun::fail(std::move(*refused));
  stream_->fin_wanted = true;
  c->write_packets();
  c->schedule_timer();
  return {};
}

void SendStream::reset(std::uint64_t code) {
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto& st = *stream_;
  // After an earlier reset, or once the end is sent and no chunk is held, there is nothing left to
  // abandon.
  if (st.out_reset || (st.fin_sent && st.out.empty())) return;
  st.out_reset = code;
  if (c->conn && c->phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_write(c->conn, st.id, code);
    c->write_packets();
    c->schedule_timer();
  }
  // A write_all waiting for room runs its check again and fails with the reset error.
  st.writers.wake_all();
}

}  // namespace kestrun::endpoint
