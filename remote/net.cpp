#include "remote/net.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "remote/async.hpp"
#include "remote/relay_client.hpp"

namespace kestrun_remote::net {

namespace {

using Clock = std::chrono::steady_clock;
using StreamKind = StreamError::Kind;

constexpr std::size_t CID_LEN = 18;
constexpr std::size_t MAX_PACKET = 1452;
// Flow-control windows: what a peer may send ahead of the reader.
constexpr std::uint64_t STREAM_WINDOW = 4u << 20;
constexpr std::uint64_t CONNECTION_WINDOW = 16u << 20;
// Bytes a sender may queue on one stream before write_all waits.
constexpr std::uint64_t SEND_BUFFER = 2u << 20;
constexpr std::size_t SEND_CHUNK = 256u << 10;
constexpr std::uint64_t MAX_BIDI_STREAMS = 3;
// Datagrams read in one go before the replies are written.
constexpr int RECEIVE_BATCH = 64;

constexpr const char* TLS_PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}
Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(ts));
}
ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// A connection id as a map key, held in place with its hash: every datagram
// is routed by one, and a key on the heap would cost an allocation per id
// and a second memory access per comparison.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::size_t length = 0;
  std::size_t hash = 0;
  CidKey(const std::uint8_t* data, std::size_t len) : length(std::min(len, bytes.size())) {
    std::memcpy(bytes.data(), data, length);
    hash = std::hash<std::string_view>{}(view());
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
  bool operator==(const CidKey& other) const { return view() == other.view(); }
};
struct CidHash {
  std::size_t operator()(const CidKey& key) const noexcept { return key.hash; }
};

// Peers behind a relay get synthetic addresses in 100::/64, a prefix that
// never reaches a network (RFC 6666): the relay's id is the port, the peer's
// number the low 64 bits; number 0 is our own side of that relay.
UdpAddress relay_address(std::uint16_t relay_id, std::uint64_t peer) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(peer >> (8 * i));
  return UdpAddress(asio::ip::address_v6(b), relay_id);
}
std::uint64_t relay_peer_number(const UdpAddress& a) {
  auto b = a.address().to_v6().to_bytes();
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | b[i];
  return n;
}

StreamError stream_error(StreamKind kind, std::string text) {
  return StreamError{kind, std::move(text)};
}

std::string gnutls_text(int rv) {
  return gnutls_strerror(rv);
}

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

}  // namespace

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

// ---------------------------------------------------------------------------
// Keys.

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), seed.begin());
}
SecretKey::~SecretKey() {
  sodium_memzero(seed.data(), seed.size());
}
SecretKey SecretKey::generate() {
  SecretKey k;
  random_bytes(k.seed);
  return k;
}
Key SecretKey::public_key() const {
  ensure_sodium();
  Key pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

namespace detail {

// ---------------------------------------------------------------------------
// State. Everything below is guarded by EndpointCore::mu.

struct StreamCore {
  explicit StreamCore(std::int64_t id, bool local) : id(id), local(local) {}
  const std::int64_t id;
  const bool local;  // opened by this side

  // Receiving: bytes in order, not yet read.
  std::deque<std::vector<std::uint8_t>> in;
  std::size_t in_front = 0;  // bytes of in.front() already read
  std::size_t in_bytes = 0;
  bool in_fin = false;
  std::optional<std::uint64_t> in_reset;
  bool released = false;
  bool recv_handle = false;
  async::WaitQueue readers;

  // Sending: queued bytes from stream offset out_base to out_end; those
  // below out_sent went to the library, which may still resend them until
  // acknowledged.
  std::deque<std::vector<std::uint8_t>> out;
  std::uint64_t out_base = 0;
  std::uint64_t out_sent = 0;
  std::uint64_t out_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> out_reset;
  // The peer asked us to stop sending (STOP_SENDING); the library then resets
  // our side of the stream on its own. It has no callback for that, so the
  // sender learns it from the library's refusal to write (see write_packets).
  bool stopped = false;
  int priority = 0;
  bool send_handle = false;
  async::WaitQueue writers;

  bool quic_closed = false;  // the library is done with the stream

  bool can_send() const { return !out_reset && !stopped; }
  bool has_pending() const {
    return can_send() && (out_sent < out_end || (fin_wanted && !fin_sent));
  }
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class Phase { Handshaking, Open, Closing, Gone };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, int socket_index);
  ~ConnCore();

  std::shared_ptr<EndpointCore> ep;
  const bool server;
  const int socket_index;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  UdpAddress remote_address;
  asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;  // when the armed timer fires (MAX: not armed)
  std::uint64_t timer_generation = 0;   // tells a stale firing from the current one
  bool flush_queued = false;            // a flush_soon handler is on its way
  bool expiry_queued = false;           // an on_timer handler is queued (see schedule_timer)

  Phase phase = Phase::Handshaking;
  std::optional<Key> expected_key;  // client: the dialled key
  std::optional<Key> peer_key;      // set by the verified handshake only
  std::string protocol;
  std::string failure;  // why the handshake or the key check failed
  CloseState state;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp closing_until = 0;
  // Path MTU probes may leave from this moment on (see write_packets).
  ngtcp2_tstamp probes_from = UINT64_MAX;
  // Packets that arrived while closing: the close is repeated at the 1st,
  // 2nd, 4th, 8th... of them only. Answering every one would make two sides
  // that closed at once bounce their closes off each other until both
  // closing periods end.
  std::uint64_t closing_received = 0;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::int64_t> incoming_bidi;
  std::vector<CidKey> cids;
  std::size_t round_robin = 0;

  async::WaitQueue handshake_waiters;
  async::WaitQueue closed_waiters;
  async::WaitQueue accept_waiters;
  async::WaitQueue open_waiters;

  // All of these run with EndpointCore::mu held.
  void on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void write_packets();
  void schedule_timer();
  void flush_soon();
  void on_timer();
  void fail(int liberr);
  void close_locked(std::uint64_t code, std::string_view reason);
  void terminate(CloseState why);
  void wake_all();
  void send(const std::uint8_t* data, std::size_t len);
  std::shared_ptr<StreamCore> stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void forget_stream_if_done(const std::shared_ptr<StreamCore>& st) {
    if (st->quic_closed && !st->send_handle && !st->recv_handle &&
        std::find(incoming_bidi.begin(), incoming_bidi.end(), st->id) == incoming_bidi.end())
      streams.erase(st->id);
  }
  void give_credit(std::int64_t id, std::uint64_t n, bool stream_level) {
    if (!conn || n == 0) return;
    if (stream_level) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  std::optional<std::string> closed_text() const {
    if (phase == Phase::Open) return std::nullopt;
    if (phase == Phase::Handshaking) return "the handshake has not completed";
    return "the connection is closed (" + describe(state) + ")";
  }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  struct Socket {
    explicit Socket(asio::any_io_executor ex) : sock(ex) {}
    asio::ip::udp::socket sock;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    UdpAddress local_address;
    std::array<std::uint8_t, 65536> buffer{};
    UdpAddress from;
    bool receiving = false;
  };

  EndpointCore(asio::any_io_executor ex, Timing timing) : executor(ex), timing(timing) {}
  ~EndpointCore() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
    sodium_memzero(reset_secret.data(), reset_secret.size());
  }

  asio::any_io_executor executor;
  Timing timing;
  RelaySetting setting;
  std::vector<std::string> protocols;
  SecretKey secret;
  Key public_key{};
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;  // TLS_PRIORITY, parsed once
  std::array<std::uint8_t, 32> reset_secret{};
  // Random bytes for connection ids (under `mu`), drawn from the system a
  // batch at a time: a connection takes eight ids, and each draw is a
  // system call.
  std::array<std::uint8_t, 512> id_pool{};
  std::size_t id_pool_used = 512;

  // A fresh connection id of `len` bytes.
  void new_cid(std::uint8_t* out, std::size_t len) {
    if (id_pool.size() - id_pool_used < len) {
      random_bytes(id_pool);
      id_pool_used = 0;
    }
    std::memcpy(out, id_pool.data() + id_pool_used, len);
    id_pool_used += len;
  }
  // The stateless reset token of one of our connection ids: a keyed hash of
  // the id, so it needs no storage. Only this endpoint ever derives it.
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    crypto_generichash(token, NGTCP2_STATELESS_RESET_TOKENLEN, cid.data, cid.datalen,
                       reset_secret.data(), reset_secret.size());
  }

  EndpointOptions options;

  std::mutex mu;  // guards everything below and every ConnCore / StreamCore
  std::array<std::unique_ptr<Socket>, 2> sockets;  // IPv4, IPv6

  // The relay map, in insertion order, with each relay's link.
  struct RelaySlot {
    RelayEntry entry;
    std::uint16_t id = 0;
    std::shared_ptr<relay_client::Link> link;
    RelayState state;
  };
  std::vector<RelaySlot> relays;
  std::uint16_t next_relay_id = 1;
  std::map<std::pair<std::uint16_t, Key>, std::uint64_t> relay_peer_numbers;
  std::unordered_map<std::uint64_t, std::pair<std::uint16_t, Key>> relay_peers;
  std::uint64_t next_relay_peer = 1;
  async::Watch<std::vector<RelayState>> relay_watch;
  async::Watch<std::vector<std::string>> address_watch;
  async::WaitQueue relay_waiters;  // woken on every relay state change

  RelaySlot* relay_by_id(std::uint16_t id) {
    for (auto& r : relays)
      if (r.id == id) return &r;
    return nullptr;
  }
  RelaySlot* relay_by_url(const std::string& url) {
    for (auto& r : relays)
      if (r.entry.url == url) return &r;
    return nullptr;
  }
  UdpAddress relay_peer_address(std::uint16_t relay_id, const Key& key) {
    auto [it, fresh] = relay_peer_numbers.try_emplace({relay_id, key}, next_relay_peer);
    if (fresh) relay_peers[next_relay_peer++] = {relay_id, key};
    return relay_address(relay_id, it->second);
  }
  void add_relay(const RelayEntry& entry);
  void drop_relay(const std::string& url);
  void on_relay_state(std::uint16_t id, RelayState::Kind kind, std::optional<std::string> error);
  void on_relay_datagrams(std::uint16_t id, std::span<const relay_wire::Datagram> datagrams);
  void publish_relays() {
    std::vector<RelayState> states;
    std::vector<std::string> addresses;
    for (auto& r : relays) {
      states.push_back(r.state);
      if (r.state.kind == RelayState::Kind::Connected) addresses.push_back(r.entry.url);
    }
    for (auto& sock : sockets)
      if (sock) {
        auto a = sock->local_address;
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
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid;
  std::set<std::shared_ptr<ConnCore>> connections;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  async::WaitQueue accept_waiters;
  async::WaitQueue drained;  // woken when `connections` empties
  bool closing = false;
  bool closed = false;

  void start_receive(int index);
  void on_receive(int index, const boost::system::error_code& ec, std::size_t n);
  void handle_datagram(int index, const UdpAddress& from, const std::uint8_t* data, std::size_t len,
                       std::vector<std::shared_ptr<ConnCore>>& touched);
  std::shared_ptr<ConnCore> accept_new(int index, const UdpAddress& from, const ngtcp2_pkt_hd& hd);
  Result<void, std::string> setup_tls(ConnCore& c, const std::string* client_protocol);
  void register_cid(const std::shared_ptr<ConnCore>& c, const std::uint8_t* data, std::size_t len) {
    CidKey key(data, len);
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  void close_sockets() {
    for (auto& s : sockets) {
      if (!s) continue;
      boost::system::error_code ignored;
      s->sock.close(ignored);
    }
  }
  // Closes every connection; they drain on their own timers.
  void begin_close() {
    closing = true;
    accept_waiters.wake_all();
    auto all = connections;
    for (auto& c : all) {
      if (c->phase == ConnCore::Phase::Handshaking || c->phase == ConnCore::Phase::Open)
        c->close_locked(0, "");
    }
    if (connections.empty()) drained.wake_all();
  }
  void shutdown_now() {
    std::lock_guard lock(mu);
    if (closed) return;
    begin_close();
    auto all = connections;
    for (auto& c : all) c->terminate(c->state);
    incoming.clear();
    close_sockets();
    for (auto& r : relays) r.link->stop();
    relays.clear();
    relay_watch.end();
    address_watch.end();
    relay_waiters.wake_all();
    closed = true;
  }
};

// One per Connection / Incoming / stream handle family: when the last goes,
// the connection closes with code 0.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle() {
    std::lock_guard lock(core->ep->mu);
    if (core->phase == ConnCore::Phase::Open || core->phase == ConnCore::Phase::Handshaking)
      core->close_locked(0, "");
  }
  std::shared_ptr<ConnCore> core;
};

struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointOwner() { core->shutdown_now(); }
  std::shared_ptr<EndpointCore> core;
};

// ---------------------------------------------------------------------------
// Library callbacks.

namespace {

ConnCore* self(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(std::span(dest, len));
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  auto* c = self(user_data);
  c->ep->new_cid(cid->data, cidlen);
  cid->datalen = cidlen;
  c->ep->reset_token(token, *cid);
  c->ep->register_cid(c->shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self(user_data);
  CidKey key(cid->data, cid->datalen);
  c->ep->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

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
  c->phase = ConnCore::Phase::Open;
  c->probes_from = now_ts() + ngtcp2_conn_get_pto(c->conn);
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

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = self(user_data);
  auto st = c->stream(id);
  if (!st || st->released) {
    // Nobody will read these: hand the credit straight back.
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
      ngtcp2_conn_extend_max_offset(c->conn, len);
    }
    return 0;
  }
  if (len) {
    st->in.emplace_back(data, data + len);
    st->in_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->in_fin = true;
  st->readers.wake_all();
  return 0;
}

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
  if (!st) return 0;
  st->quic_closed = true;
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
    if (st->in_bytes) c->give_credit(id, st->in_bytes, false);
    st->in.clear();
    st->in_front = 0;
    st->in_bytes = 0;
    st->readers.wake_all();
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self(user_data)->open_waiters.wake_all();
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// The peer's raw public key: Ed25519 only. A client accepts exactly the key
// it dialled; a server records the key the client proved, and nothing else.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->failure = "the peer did not present a raw public key";
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (!peers || count != 1) {
    c->failure = "the peer did not present a key";
    return -1;
  }
  // An Ed25519 key has exactly one DER form (RFC 8410: the algorithm
  // without parameters, then the 32 key bytes), so the key is read by
  // matching that form; anything else is refused.
  static constexpr std::array<std::uint8_t, 12> ED25519_SPKI_PREFIX{
      0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const gnutls_datum_t& der = peers[0];
  if (der.size != ED25519_SPKI_PREFIX.size() + 32 ||
      !std::equal(ED25519_SPKI_PREFIX.begin(), ED25519_SPKI_PREFIX.end(), der.data)) {
    c->failure = "the peer's key is not an Ed25519 key";
    return -1;
  }
  Key key{};
  std::memcpy(key.data(), der.data + ED25519_SPKI_PREFIX.size(), key.size());
  if (c->expected_key && *c->expected_key != key) {
    c->failure = "the peer's key is not the one dialled";
    return -1;
  }
  c->peer_key = key;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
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

void fill_settings(ngtcp2_settings& s, const Timing& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = MAX_PACKET;
  s.handshake_timeout = to_ns(t.idle_timeout);
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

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

void to_sockaddr(const UdpAddress& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, a.data(), a.size());
  len = static_cast<socklen_t>(a.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections.

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool server, int socket_index)
    : ep(std::move(e)), server(server), socket_index(socket_index), timer(ep->executor) {
  ref.get_conn = get_conn_cb;
  ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnCore::send(const std::uint8_t* data, std::size_t len) {
  if (socket_index < 0) {
    auto peer = ep->relay_peers.find(relay_peer_number(remote_address));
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
  s->sock.send_to(asio::buffer(data, len), remote_address, 0, ec);
}

void ConnCore::on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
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
  if (rv == 0) return;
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
void ConnCore::fail(int liberr) {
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
    if (n > 0) send(buf.data(), static_cast<std::size_t>(n));
    if (liberr == NGTCP2_ERR_CRYPTO && failure.empty()) {
      if (auto alert = ngtcp2_conn_get_tls_alert(conn))
        text = "the handshake failed: " + transport_error_text(0x100u + alert);
    }
  }
  if (failure.empty()) failure = text;
  terminate({CloseState::Kind::Error, 0, text});
}

void ConnCore::close_locked(std::uint64_t code, std::string_view reason) {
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

void ConnCore::wake_all() {
  handshake_waiters.wake_all();
  closed_waiters.wake_all();
  accept_waiters.wake_all();
  open_waiters.wake_all();
  for (auto& [id, st] : streams) {
    st->readers.wake_all();
    st->writers.wake_all();
  }
}

void ConnCore::terminate(CloseState why) {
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

void ConnCore::write_packets() {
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

  for (int guard = 0; guard < 100'000; ++guard) {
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
    send(buf.data(), static_cast<std::size_t>(n));
  }
  // Pacing spreads packets over the round trip. Until the first round-trip
  // sample that is the library's 333 ms guess, which would hold the client's
  // second flight back by some 25 ms after its first packet; the handshake's
  // few packets go out unpaced instead.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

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

// ---------------------------------------------------------------------------
// Endpoint.

Result<void, std::string> EndpointCore::setup_tls(ConnCore& c, const std::string* client_protocol) {
  // A client offers a key share for X25519 only (P-256 stays listed, for a
  // server that asks for it): each share costs a key generation. Sessions
  // are never resumed, so neither side offers or issues tickets: a server
  // would pay a key derivation, an encryption and bytes on the wire for each.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                   GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&c.tls, flags); rv != 0) return kestrun_lib::fail(gnutls_text(rv));
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return kestrun_lib::fail(std::string("TLS setup failed"));
  if (rv = gnutls_priority_set(c.tls, priority); rv != 0) return kestrun_lib::fail(gnutls_text(rv));
  if (rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0)
    return kestrun_lib::fail(gnutls_text(rv));
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> alpn;
  auto add = [&](const std::string& p) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  };
  if (client_protocol)
    add(*client_protocol);
  else
    for (auto& p : protocols) add(p);
  if (rv = gnutls_alpn_set_protocols(c.tls, alpn.data(), static_cast<unsigned>(alpn.size()),
                                     GNUTLS_ALPN_MANDATORY);
      rv != 0)
    return kestrun_lib::fail(gnutls_text(rv));
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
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
  fill_settings(settings, timing);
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

void EndpointCore::add_relay(const RelayEntry& entry) {
  if (closed || relay_by_url(entry.url)) return;
  RelaySlot slot;
  slot.entry = entry;
  slot.id = next_relay_id++;
  slot.state.url = entry.url;
  relay_client::Dial dial;
  dial.url = entry.url;
  dial.token = entry.token;
  if (options.relay_ca_file) dial.ca_file = *options.relay_ca_file;
  relay_client::Callbacks callbacks;
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto id = slot.id;
  callbacks.datagrams = [weak, id](std::span<const relay_wire::Datagram> datagrams) {
    if (auto core = weak.lock()) core->on_relay_datagrams(id, datagrams);
  };
  callbacks.state = [weak, id](relay_client::State st, const std::optional<std::string>& error) {
    auto core = weak.lock();
    if (!core) return;
    auto kind = st == relay_client::State::Connected ? RelayState::Kind::Connected
                : st == relay_client::State::Ended   ? RelayState::Kind::Ended
                                                     : RelayState::Kind::Connecting;
    core->on_relay_state(id, kind, error);
  };
  slot.link =
      relay_client::Link::start(executor, std::move(dial), secret.seed, std::move(callbacks));
  relays.push_back(std::move(slot));
  publish_relays();
}

void EndpointCore::drop_relay(const std::string& url) {
  auto it = std::find_if(relays.begin(), relays.end(), [&](auto& r) { return r.entry.url == url; });
  if (it == relays.end()) return;
  it->link->stop();
  relays.erase(it);
  publish_relays();
}

void EndpointCore::on_relay_state(std::uint16_t id, RelayState::Kind kind,
                                  std::optional<std::string> error) {
  std::lock_guard lock(mu);
  auto* r = relay_by_id(id);
  if (!r) return;
  r->state.kind = kind;
  r->state.error = std::move(error);
  publish_relays();
}

void EndpointCore::on_relay_datagrams(std::uint16_t id,
                                      std::span<const relay_wire::Datagram> datagrams) {
  std::lock_guard lock(mu);
  if (closed || !relay_by_id(id)) return;
  // As for a socket's batch: every datagram first, then one write per
  // connection, so that one acknowledgement covers them all.
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (auto& d : datagrams)
    handle_datagram(-1, relay_peer_address(id, d.key), d.payload.data(), d.payload.size(), touched);
  for (auto& c : touched) c->flush_soon();
}

}  // namespace detail

using detail::ConnCore;
using detail::ConnHandle;
using detail::EndpointCore;
using detail::StreamCore;
using Phase = ConnCore::Phase;

// ---------------------------------------------------------------------------
// Building.

namespace {

// TLS signs with the identity through these callbacks, so GnuTLS holds no
// copy of the secret key. The key lives in memory of its own (guard pages,
// kept out of swap where the system allows it, wiped when freed), allocated
// when the credentials are built and freed with them.
int sign_with_identity(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* key, unsigned,
                       const gnutls_datum_t* data, gnutls_datum_t* signature) {
  if (algorithm != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  auto* out = static_cast<unsigned char*>(gnutls_malloc(crypto_sign_BYTES));
  if (!out) return GNUTLS_E_MEMORY_ERROR;
  crypto_sign_detached(out, nullptr, data->data, data->size, static_cast<unsigned char*>(key));
  signature->data = out;
  signature->size = crypto_sign_BYTES;
  return 0;
}

int describe_identity(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

void free_identity(gnutls_privkey_t, void* key) {
  sodium_free(key);
}

// Loads the identity into TLS credentials as a raw public key.
Result<gnutls_certificate_credentials_t, std::string> make_credentials(const SecretKey& secret) {
  Key pub{};
  auto* signing_key = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!signing_key) return kestrun_lib::fail(std::string("no memory for the signing key"));
  crypto_sign_seed_keypair(pub.data(), signing_key, secret.seed.data());
  sodium_mprotect_readonly(signing_key);
  gnutls_datum_t x{pub.data(), 32};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_privkey_t privkey = nullptr;
  gnutls_pcert_st pcert{};
  bool pcert_made = false;
  std::string error;
  auto check = [&](int rv) {
    if (rv != 0 && error.empty()) error = gnutls_text(rv);
    return rv == 0;
  };
  bool ok = check(gnutls_certificate_allocate_credentials(&cred)) &&
            check(gnutls_pubkey_init(&pubkey)) &&
            check(gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) &&
            check(gnutls_pcert_import_rawpk(&pcert, pubkey, 0));
  if (ok) {
    pcert_made = true;  // the certificate owns the public key now
    pubkey = nullptr;
  }
  ok = ok && check(gnutls_privkey_init(&privkey));
  if (ok) {
    ok = check(gnutls_privkey_import_ext4(privkey, signing_key, sign_with_identity, nullptr,
                                          nullptr, free_identity, describe_identity,
                                          GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE));
    if (ok) signing_key = nullptr;  // freed with the private key from now on
  }
  // The credentials take the certificate and the key, and check that the
  // key signs for the certificate's public key.
  ok = ok && check(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey));
  if (!ok) {
    if (privkey) gnutls_privkey_deinit(privkey);
    if (pcert_made) gnutls_pcert_deinit(&pcert);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    if (signing_key) sodium_free(signing_key);
    if (cred) gnutls_certificate_free_credentials(cred);
    return kestrun_lib::fail(error);
  }
  gnutls_certificate_set_verify_function(cred, detail::verify_peer_cb);
  return cred;
}

}  // namespace

Result<Endpoint, std::string> build_endpoint(asio::any_io_executor executor,
                                             const RelaySetting& setting,
                                             std::vector<std::string> protocols,
                                             const SecretKey& secret, const Timing& timing,
                                             const EndpointOptions& options) {
  ensure_sodium();
  auto core = std::make_shared<EndpointCore>(executor, timing);
  core->setting = setting;
  core->options = options;
  core->protocols = std::move(protocols);
  core->secret = secret;
  core->public_key = secret.public_key();
  random_bytes(core->reset_secret);
  auto cred = make_credentials(secret);
  if (!cred) return kestrun_lib::fail(std::move(cred).error());
  core->credentials = *cred;
  if (int rv = gnutls_priority_init(&core->priority, TLS_PRIORITY, nullptr); rv != 0)
    return kestrun_lib::fail(gnutls_text(rv));

  std::string first_error;
  const std::array<UdpAddress, 2> binds{UdpAddress(asio::ip::udp::v4(), 0),
                                        UdpAddress(asio::ip::udp::v6(), 0)};
  for (int i = 0; i < 2 && options.direct; ++i) {
    auto s = std::make_unique<EndpointCore::Socket>(executor);
    boost::system::error_code ec;
    s->sock.open(binds[i].protocol(), ec);
    if (!ec && i == 1) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(binds[i], ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (ec) {
      if (first_error.empty()) first_error = ec.message();
      continue;
    }
    boost::system::error_code ignored;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    s->local_address = s->sock.local_endpoint(ignored);
    std::memcpy(&s->local, s->local_address.data(), s->local_address.size());
    s->local_len = static_cast<socklen_t>(s->local_address.size());
    core->sockets[i] = std::move(s);
  }
  if (options.direct && !core->sockets[0] && !core->sockets[1])
    return kestrun_lib::fail(first_error);
  {
    std::lock_guard lock(core->mu);
    for (int i = 0; i < 2; ++i)
      if (core->sockets[i]) core->start_receive(i);
    for (auto& entry : relay_map(setting)) core->add_relay(entry);
    core->publish_relays();
  }
  Endpoint e;
  e.owner_ = std::make_shared<detail::EndpointOwner>(core);
  return e;
}

asio::awaitable<void> close_endpoint(const RelaySetting&, Endpoint endpoint) {
  co_await endpoint.close();
}

Key Endpoint::public_key() const {
  return owner_->core->public_key;
}

std::vector<UdpAddress> Endpoint::local_addresses() const {
  std::vector<UdpAddress> out;
  std::lock_guard lock(owner_->core->mu);
  for (auto& s : owner_->core->sockets)
    if (s) out.push_back(s->local_address);
  return out;
}

UdpAddress Endpoint::loopback_address() const {
  std::lock_guard lock(owner_->core->mu);
  auto& s = owner_->core->sockets[0];
  return UdpAddress(asio::ip::address_v4::loopback(), s ? s->local_address.port() : 0);
}

const RelaySetting& Endpoint::relay_setting() const {
  return owner_->core->setting;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = owner_->core;
  // An empty pointer: the endpoint is closing.
  auto next = co_await async::wait_for(core->mu, core->accept_waiters,
                                       [&]() -> std::optional<std::shared_ptr<ConnCore>> {
                                         if (!core->incoming.empty()) {
                                           auto c = core->incoming.front();
                                           core->incoming.pop_front();
                                           return c;
                                         }
                                         if (core->closing) return std::shared_ptr<ConnCore>();
                                         return std::nullopt;
                                       });
  if (!next) co_return std::nullopt;
  co_return Incoming(std::make_shared<ConnHandle>(next));
}

namespace {
asio::awaitable<Result<std::shared_ptr<ConnHandle>, std::string>> await_handshake(
    std::shared_ptr<ConnHandle> handle) {
  auto c = handle->core;
  auto& mu = c->ep->mu;
  bool open = co_await async::wait_for(mu, c->handshake_waiters, [&]() -> std::optional<bool> {
    if (c->phase == Phase::Handshaking) return std::nullopt;
    return c->phase == Phase::Open;
  });
  if (!open) {
    std::lock_guard lock(mu);
    std::string why = c->failure.empty() ? describe(c->state) : c->failure;
    co_return kestrun_lib::fail(why);
  }
  co_return handle;
}
}  // namespace

asio::awaitable<Result<Connection, std::string>> Incoming::handshake() {
  auto h = co_await await_handshake(handle_);
  if (!h) co_return kestrun_lib::fail(std::move(h).error());
  co_return Connection(std::move(*h));
}

UdpAddress Incoming::remote_address() const {
  return handle_->core->remote_address;
}

namespace {
// Starts a client connection from `local` (a socket's address, or our side
// of a relay) to `remote`; runs with the endpoint's mutex held.
Result<std::shared_ptr<ConnHandle>, std::string> start_dial(
    const std::shared_ptr<EndpointCore>& core, int index, const UdpAddress& local,
    const UdpAddress& remote, const Key& expected_key, std::string_view protocol) {
  auto c = std::make_shared<ConnCore>(core, false, index);
  c->expected_key = expected_key;
  detail::to_sockaddr(local, c->local, c->local_len);
  c->remote_address = remote;
  detail::to_sockaddr(remote, c->remote, c->remote_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                   nullptr};
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = CID_LEN;
  core->new_cid(dcid.data, CID_LEN);
  core->new_cid(scid.data, CID_LEN);
  ngtcp2_settings settings;
  detail::fill_settings(settings, core->timing);
  ngtcp2_transport_params params;
  detail::fill_params(params, core->timing);
  auto callbacks = detail::make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, c.get());
      rv != 0)
    return kestrun_lib::fail(std::string(ngtcp2_strerror(rv)));
  std::string alpn(protocol);
  if (auto r = core->setup_tls(*c, &alpn); !r) return kestrun_lib::fail(r.error());
  ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(core->timing.keep_alive));
  core->register_cid(c, scid.data, scid.datalen);
  core->connections.insert(c);
  auto handle = std::make_shared<ConnHandle>(c);
  c->write_packets();
  c->schedule_timer();
  return handle;
}
}  // namespace

asio::awaitable<Result<Connection, std::string>> Endpoint::connect(UdpAddress address,
                                                                   const Key& expected_key,
                                                                   std::string_view protocol) {
  auto core = owner_->core;
  std::shared_ptr<ConnHandle> handle;
  {
    std::lock_guard lock(core->mu);
    if (core->closing) co_return kestrun_lib::fail(std::string("the endpoint is closed"));
    int index = address.address().is_v4() ? 0 : 1;
    if (!core->sockets[index])
      co_return kestrun_lib::fail(std::string("no socket for this address family"));
    auto started = start_dial(core, index, core->sockets[index]->local_address, address,
                              expected_key, protocol);
    if (!started) co_return kestrun_lib::fail(started.error());
    handle = *started;
  }
  auto h = co_await await_handshake(std::move(handle));
  if (!h) co_return kestrun_lib::fail(std::move(h).error());
  co_return Connection(std::move(*h));
}

asio::awaitable<Result<Connection, std::string>> Endpoint::connect_relay(
    std::string relay_url, const Key& expected_key, std::string_view protocol) {
  auto core = owner_->core;
  // The relay's link must be up first: datagrams sent before would be lost
  // and the handshake would wait for QUIC's growing resend timer.
  auto up = co_await async::timeout(
      core->timing.idle_timeout,
      async::wait_for(core->mu, core->relay_waiters,
                      [&]() -> std::optional<Result<std::uint16_t, std::string>> {
                        if (core->closing)
                          return kestrun_lib::fail(std::string("the endpoint is closed"));
                        auto* r = core->relay_by_url(relay_url);
                        if (!r)
                          return kestrun_lib::fail("no relay " + relay_url + " in the relay map");
                        if (r->state.kind == RelayState::Kind::Ended)
                          return kestrun_lib::fail(r->state.error.value_or("the relay link ended"));
                        if (r->state.kind == RelayState::Kind::Connected) return r->id;
                        return std::nullopt;
                      }));
  if (!up) co_return kestrun_lib::fail("the relay " + relay_url + " did not answer");
  if (!*up) co_return kestrun_lib::fail(up->error());
  std::shared_ptr<ConnHandle> handle;
  {
    std::lock_guard lock(core->mu);
    if (core->closing) co_return kestrun_lib::fail(std::string("the endpoint is closed"));
    auto id = **up;
    auto started = start_dial(core, -1, relay_address(id, 0),
                              core->relay_peer_address(id, expected_key), expected_key, protocol);
    if (!started) co_return kestrun_lib::fail(started.error());
    handle = *started;
  }
  auto h = co_await await_handshake(std::move(handle));
  if (!h) co_return kestrun_lib::fail(std::move(h).error());
  co_return Connection(std::move(*h));
}

void Endpoint::insert_relay(const RelayEntry& entry) {
  std::lock_guard lock(owner_->core->mu);
  owner_->core->add_relay(entry);
}

void Endpoint::remove_relay(const std::string& url) {
  std::lock_guard lock(owner_->core->mu);
  owner_->core->drop_relay(url);
}

async::Watch<std::vector<RelayState>> Endpoint::relay_states() const {
  return owner_->core->relay_watch;
}

async::Watch<std::vector<std::string>> Endpoint::addresses() const {
  return owner_->core->address_watch;
}

std::vector<RelayEntry> relay_map(const RelaySetting& setting) {
  std::vector<RelayEntry> out;
  auto add = [&](RelayEntry e) {
    if (std::none_of(out.begin(), out.end(), [&](auto& x) { return x.url == e.url; }))
      out.push_back(std::move(e));
  };
  if (auto* server = std::get_if<RelaySetting::Server>(&setting.value)) {
    add(RelayEntry{server->url, server->token, std::nullopt});
  } else {
    auto& relays = std::get<RelaySetting::Relays>(setting.value);
    for (auto& url : relays.urls) add(RelayEntry{url, relays.token, std::nullopt});
  }
  return out;
}

std::string_view path_kind(const Connection& connection) {
  auto p = connection.selected_path();
  if (!p) return "unknown";
  return p->kind == Path::Kind::Relay ? "relay" : "direct";
}

asio::awaitable<void> Endpoint::close() {
  auto core = owner_->core;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return;
    core->begin_close();
  }
  co_await async::timeout(core->timing.drain_limit,
                          async::wait_for(core->mu, core->drained, [&]() -> std::optional<bool> {
                            if (core->connections.empty()) return true;
                            return std::nullopt;
                          }));
  core->shutdown_now();
}

// ---------------------------------------------------------------------------
// Connection.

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
        if (auto closed = c->closed_text()) return kestrun_lib::fail(*closed);
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
        if (rv != 0) return kestrun_lib::fail(std::string(ngtcp2_strerror(rv)));
        auto st = std::make_shared<StreamCore>(id, true);
        st->send_handle = st->recv_handle = true;
        c->streams[id] = st;
        return st;
      });
  if (!got) co_return kestrun_lib::fail(std::move(got).error());
  co_return BiStream{SendStream(h, *got), RecvStream(h, *got)};
}

asio::awaitable<Result<BiStream, std::string>> Connection::accept_bi() {
  auto h = handle_;
  auto c = h->core;
  auto got = co_await async::wait_for(
      c->ep->mu, c->accept_waiters,
      [&]() -> std::optional<Result<std::shared_ptr<StreamCore>, std::string>> {
        if (!c->incoming_bidi.empty()) {
          auto id = c->incoming_bidi.front();
          c->incoming_bidi.pop_front();
          auto st = c->stream(id);
          if (st) {
            st->send_handle = st->recv_handle = true;
            return st;
          }
        }
        if (auto closed = c->closed_text()) return kestrun_lib::fail(*closed);
        return std::nullopt;
      });
  if (!got) co_return kestrun_lib::fail(std::move(got).error());
  co_return BiStream{SendStream(h, *got), RecvStream(h, *got)};
}

Result<SendStream, std::string> Connection::open_uni() {
  auto c = handle_->core;
  std::lock_guard lock(c->ep->mu);
  if (auto closed = c->closed_text()) return kestrun_lib::fail(*closed);
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr); rv != 0)
    return kestrun_lib::fail(std::string(ngtcp2_strerror(rv)));
  // Not reached while peers allow none; kept correct all the same.
  auto st = std::make_shared<StreamCore>(id, true);
  st->send_handle = true;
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
        if (c->phase == Phase::Open || c->phase == Phase::Handshaking) return std::nullopt;
        return c->state;
      });
}

Result<std::vector<std::uint8_t>, std::string> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  auto c = handle_->core;
  std::lock_guard lock(c->ep->mu);
  if (!c->tls || c->protocol.empty())
    return kestrun_lib::fail(std::string("the handshake has not completed"));
  std::vector<std::uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(c->tls, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return kestrun_lib::fail(gnutls_text(rv));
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
  if (c->socket_index < 0) {
    Path p{Path::Kind::Relay, c->remote_address, {}};
    auto peer = c->ep->relay_peers.find(relay_peer_number(c->remote_address));
    if (peer != c->ep->relay_peers.end())
      if (auto* r = c->ep->relay_by_id(peer->second.first)) p.relay_url = r->entry.url;
    return p;
  }
  return Path{Path::Kind::Direct, c->remote_address, {}};
}

// ---------------------------------------------------------------------------
// Streams.

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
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
  if (!st.released && !st.in_reset && !(st.in_fin && st.in_bytes == 0) && c->conn &&
      c->phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_read(c->conn, st.id, 0);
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

asio::awaitable<Result<std::size_t, StreamError>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto c = conn_->core;
  auto st = stream_;
  co_return co_await async::wait_for(
      c->ep->mu, st->readers, [&]() -> std::optional<Result<std::size_t, StreamError>> {
        if (st->in_reset)
          return kestrun_lib::fail(stream_error(
              StreamKind::Stream,
              "the peer reset the stream (code " + std::to_string(*st->in_reset) + ")"));
        if (st->released)
          return kestrun_lib::fail(stream_error(StreamKind::Stream, "the stream was released"));
        if (st->in_bytes > 0) {
          std::size_t copied = 0;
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
        if (st->in_fin || buffer.empty()) return std::size_t{0};
        if (c->phase != Phase::Open)
          return kestrun_lib::fail(stream_error(StreamKind::Stream, *c->closed_text()));
        return std::nullopt;
      });
}

asio::awaitable<Result<void, StreamError>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(done));
    if (!n) co_return kestrun_lib::fail(std::move(n).error());
    if (*n == 0)
      co_return kestrun_lib::fail(stream_error(StreamKind::EndOfStream, "the stream ended early"));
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
std::optional<StreamError> send_refusal(const ConnCore& c, const StreamCore& st) {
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
  do {
    auto queued = co_await async::wait_for(
        c->ep->mu, st->writers, [&]() -> std::optional<Result<std::size_t, StreamError>> {
          if (auto refused = send_refusal(*c, *st)) return kestrun_lib::fail(std::move(*refused));
          std::uint64_t held = st->out_end - st->out_base;
          if (held >= SEND_BUFFER) return std::nullopt;
          std::size_t take = std::min<std::size_t>(
              {bytes.size() - done, SEND_CHUNK, static_cast<std::size_t>(SEND_BUFFER - held)});
          if (take) st->out.emplace_back(bytes.begin() + done, bytes.begin() + done + take);
          st->out_end += take;
          c->write_packets();
          c->schedule_timer();
          // The write may have shown that the peer stopped the stream.
          if (auto refused = send_refusal(*c, *st)) return kestrun_lib::fail(std::move(*refused));
          return take;
        });
    if (!queued) co_return kestrun_lib::fail(std::move(queued).error());
    done += *queued;
  } while (done < bytes.size());
  co_return Result<void, StreamError>{};
}

Result<void, StreamError> SendStream::finish() {
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  if (auto refused = send_refusal(*c, *stream_)) return kestrun_lib::fail(std::move(*refused));
  stream_->fin_wanted = true;
  c->write_packets();
  c->schedule_timer();
  return {};
}

void SendStream::reset(std::uint64_t code) {
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto& st = *stream_;
  if (st.out_reset || (st.fin_sent && st.out.empty())) return;
  st.out_reset = code;
  if (c->conn && c->phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_write(c->conn, st.id, code);
    c->write_packets();
    c->schedule_timer();
  }
  st.writers.wake_all();
}

}  // namespace kestrun_remote::net
