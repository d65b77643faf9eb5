// The QUIC library's callbacks: they run inside its calls, with the
// endpoint's mutex held, and keep the connection's streams and waiters in
// step with the library.
#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

namespace {

ConnectionState* self(void* user_data) {
  return static_cast<ConnectionState*>(user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  formats::random_bytes(std::span(dest, len));
}

// Gives the library a fresh connection id of the length it asks for. Registering it here, before
// the peer can learn it, lets the first datagram sent to it find this connection.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  auto* c = self(user_data);
  c->ep->new_cid(cid->data, cidlen);
  // reset_token below is given the whole cid, so the length has to be in place first.
  cid->datalen = cidlen;
  c->ep->reset_token(token, *cid);
  c->ep->register_cid(c->shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self(user_data);
  CidKey key(cid->data, cid->datalen);
  // The id lives in two places, the endpoint's lookup table and the connection's own list; both
  // entries go together, or one would name a retired id.
  c->ep->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

// A failure return makes the library call that is running fail, so the reason is stored in failure
// first. Only a peer with an agreed protocol id and a proven key gets the connection to
// Phase::Open, and with it stream writes.
int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = self(user_data);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0) {
    c->failure = "the peer offered none of our protocol ids";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->protocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  if (!c->peer_key) {
    c->failure = "the peer did not prove a key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->phase = ConnectionState::Phase::Open;
  c->probes_from = now_ts() + ngtcp2_conn_get_pto(c->conn);
  // The waiters are woken last, once protocol and phase are set for them to read.
  c->handshake_waiters.wake_all();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto* c = self(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // the limit of 0 keeps these out
  c->streams[id] = std::make_shared<StreamCore>(id, false);
  c->incoming_bidi.push_back(id);
  c->accept_waiters.wake_one();
  return 0;
}

// Queues the bytes for readers and returns no credit for them: in_bytes keeps count of what is
// still owed, which stream_reset_cb pays back if the peer gives up the stream.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = self(user_data);
  auto st = c->stream(id);
  if (!st || st->released) {
    // Nobody will read these: hand the credit straight back.
    if (len) {
      // The library counts received bytes against the stream and the connection and extends
      // neither by itself. Without the second call, data for released streams would eat up the
      // window that the other streams share.
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
      ngtcp2_conn_extend_max_offset(c->conn, len);
    }
    return 0;
  }
  if (len) {
    // The bytes are copied because the library's buffer is only valid during the callback.
    st->in.emplace_back(data, data + len);
    st->in_bytes += len;
  }
  // The end of the stream may come with no data, so it is handled outside the length check.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->in_fin = true;
  st->readers.wake_all();
  return 0;
}

// Frees sent chunks only when they are acknowledged in full, since the library points into their
// memory until then and may send from it again. With out_base 0 and chunks of 1000 and 500 bytes,
// an acknowledgement up to 1200 drops the first and moves out_base to 1000; the second stays until
// 1500 is reached.
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* user_data, void*) {
  auto* c = self(user_data);
  auto st = c->stream(id);
  if (!st) return 0;
  std::uint64_t acked = offset + len;
  while (!st->out.empty() && st->out_base + st->out.front().size() <= acked) {
    st->out_base += st->out.front().size();
    st->out.pop_front();
  }
  st->writers.wake_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = self(user_data);
  // The peer may open another stream in place of one of its own that ended.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto st = c->stream(id);
  // The peer's stream allowance is raised above this return, so a stream already forgotten here
  // still frees its slot.
  if (!st) return 0;
  st->quic_closed = true;
  // A close with an error code counts as a reset only if the incoming side had not already ended;
  // a finish or an earlier reset code is kept.
  if (!st->in_fin && !st->in_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
    st->in_reset = app_error_code;
  st->readers.wake_all();
  st->writers.wake_all();
  c->forget_stream_if_done(st);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto* c = self(user_data);
  if (auto st = c->stream(id)) {
    st->in_reset = code;
    // The unread bytes are thrown away but still occupy the flow control window, so their credit
    // is returned before in_bytes is cleared.
    if (st->in_bytes) c->give_credit(id, st->in_bytes, false);
    st->in.clear();
    st->in_front = 0;
    st->in_bytes = 0;
    st->readers.wake_all();
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  // One raised limit can make room for several streams, so every waiter is woken.
  self(user_data)->open_waiters.wake_all();
  return 0;
}

}  // namespace

// The crypto helper finds the connection through this, so the ref's user_data must point to a
// ConnectionState. conn is read afresh at each call.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  // Callbacks not set below stay null, which the library takes as not provided. Only a server
  // receives a client's first packet, and only a client can be sent a Retry.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const Timing& t, Congestion congestion) {
  ngtcp2_settings_default(&s);
  // This has to come from the same clock as the ts that write_packets passes in, as the library
  // compares the two.
  s.initial_ts = now_ts();
  // Matches the buffer in write_packets, so that the library never plans a packet that would not
  // fit there.
  s.max_tx_udp_payload_size = MAX_PACKET;
  s.handshake_timeout = to_ns(t.idle_timeout);
  // A value outside these cases leaves the library's default algorithm in place.
  switch (congestion) {
    case Congestion::Reno:
      s.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case Congestion::Cubic:
      s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case Congestion::Bbr:
      s.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case Congestion::Bbr2:
      s.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
}

// These are the limits the peer is held to when sending to us. The zeros for unidirectional
// streams are what stream_open_cb relies on.
void fill_params(ngtcp2_transport_params& p, const Timing& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = CONNECTION_WINDOW;
  p.initial_max_streams_bidi = MAX_BIDI_STREAMS;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = to_ns(t.idle_timeout);
  p.active_connection_id_limit = 7;
}

}  // namespace kestrun::endpoint::detail

namespace kestrun::endpoint {

std::string_view congestion_name(Congestion congestion) {
  switch (congestion) {
    case Congestion::Reno:
      return "reno";
    case Congestion::Cubic:
      return "cubic";
    case Congestion::Bbr:
      return "bbr";
    case Congestion::Bbr2:
      return "bbr2";
  }
  return "bbr";
}

}  // namespace kestrun::endpoint
