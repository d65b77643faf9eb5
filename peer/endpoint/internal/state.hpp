// The endpoint's inner state, shared by its source files and by nothing
// else: the QUIC library's connections and TLS sessions behind the handles of
// endpoint.hpp and connection.hpp. Everything here is guarded by
// EndpointState::mu.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "peer/endpoint/endpoint.hpp"
#include "peer/relays/client.hpp"

namespace kestrun::endpoint::detail {

using Clock = std::chrono::steady_clock;
using StreamKind = StreamError::Kind;

inline constexpr std::size_t CID_LEN = 18;
inline constexpr std::size_t MAX_PACKET = 1452;
// Flow-control windows: what a peer may send ahead of the reader.
inline constexpr std::uint64_t STREAM_WINDOW = 4u << 20;
inline constexpr std::uint64_t CONNECTION_WINDOW = 16u << 20;
// Bytes a sender may queue on one stream before write_all waits.
inline constexpr std::uint64_t SEND_BUFFER = 2u << 20;
inline constexpr std::size_t SEND_CHUNK = 256u << 10;
inline constexpr std::uint64_t MAX_BIDI_STREAMS = 3;
// While the loss timer backs off (data in flight, nothing acknowledged),
// a probe still leaves at least this often, so a request or a download
// goes on within about this long of the network's return.
inline constexpr std::chrono::milliseconds PROBE_CAP{1'000};
// Datagrams read in one go before the replies are written.
inline constexpr int RECEIVE_BATCH = 64;
// Handshakes in progress that accept more (see endpoint.hpp): a handshake
// holds some 100 KB of library and TLS state until it completes or times out.
inline constexpr std::size_t MAX_HANDSHAKES = 64;
inline constexpr std::size_t MAX_HANDSHAKES_PER_ADDRESS = 8;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}
inline Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(ts));
}
inline ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline StreamError stream_error(StreamKind kind, std::string text) {
  return StreamError{kind, std::move(text)};
}

inline std::string gnutls_text(int rv) {
  return gnutls_strerror(rv);
}

// Text of a transport error code, with the TLS alert's name for crypto errors.
std::string transport_error_text(std::uint64_t code);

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
UdpAddress relay_address(std::uint16_t relay_id, std::uint64_t peer);
std::uint64_t relay_peer_number(const UdpAddress& address);

void to_sockaddr(const UdpAddress& address, sockaddr_storage& out, socklen_t& len);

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

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  enum class Phase { Handshaking, Open, Closing, Gone };

  ConnectionState(std::shared_ptr<EndpointState> ep, bool server, int socket_index);
  ~ConnectionState();

  std::shared_ptr<EndpointState> ep;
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
  // The last probe of our own while the library's loss timer backs off
  // (0: it does not back off); see timers.cpp.
  ngtcp2_tstamp backoff_probe = 0;
  // The last write pass stopped at the send quantum with more to send, and
  // no pass ran since; a pass run by the timer then counts as paced.
  bool quantum_cut = false;
  bool in_timer = false;  // on_timer's own write pass is running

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

  // All of these run with EndpointState::mu held.
  void on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void write_packets();
  void schedule_timer();
  void flush_soon();
  void on_timer();
  ngtcp2_tstamp next_probe();
  void probe_now(ngtcp2_tstamp ts);
  void fail(int liberr);
  void close_locked(std::uint64_t code, std::string_view reason);
  void terminate(CloseState why);
  void wake_all();
  // Sends on the connection's current path; send_on sends on the path the
  // library chose for one packet (a path being validated, or the old one).
  void send(const std::uint8_t* data, std::size_t len);
  void send_to(const UdpAddress& to, const std::uint8_t* data, std::size_t len);
  void send_on(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  // The peer's address as the library now sees it: after a NAT rebinding or
  // a move to another network it is the new one.
  void follow_path();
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

struct EndpointState : std::enable_shared_from_this<EndpointState> {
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

  EndpointState(asio::any_io_executor ex, Timing timing) : executor(ex), timing(timing) {}
  ~EndpointState() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
    sodium_memzero(reset_secret.data(), reset_secret.size());
    sodium_memzero(token_secret.data(), token_secret.size());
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
  // Seals this endpoint's Retry tokens; random, never stored.
  std::array<std::uint8_t, 32> token_secret{};
  // Random bytes for connection ids (under `mu`), drawn from the system a
  // batch at a time: a connection takes eight ids, and each draw is a
  // system call.
  std::array<std::uint8_t, 512> id_pool{};
  std::size_t id_pool_used = 512;

  // A fresh connection id of `len` bytes.
  void new_cid(std::uint8_t* out, std::size_t len) {
    if (id_pool.size() - id_pool_used < len) {
      formats::random_bytes(id_pool);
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
  Endpoint::PacingCounts pacing;  // under `mu`

  std::mutex mu;  // guards everything below and every ConnectionState / StreamCore
  std::array<std::unique_ptr<Socket>, 2> sockets;  // IPv4, IPv6

  // The relay map, in insertion order, with each relay's link.
  struct RelaySlot {
    RelayEntry entry;
    std::uint16_t id = 0;
    std::shared_ptr<kestrun::relays::Link> link;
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
  void on_relay_datagrams(std::uint16_t id, std::span<const kestrun::relays::Datagram> datagrams);
  void publish_relays();

  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>, CidHash> by_cid;
  std::set<std::shared_ptr<ConnectionState>> connections;
  std::deque<std::shared_ptr<ConnectionState>> incoming;
  async::WaitQueue accept_waiters;
  async::WaitQueue drained;  // woken when `connections` empties
  bool closing = false;
  bool closed = false;

  void start_receive(int index);
  void on_receive(int index, const boost::system::error_code& ec, std::size_t n);
  void handle_datagram(int index, const UdpAddress& from, const std::uint8_t* data, std::size_t len,
                       std::vector<std::shared_ptr<ConnectionState>>& touched);
  // A new connection from a client's first Initial; `original_dcid` when the
  // client came back with a valid Retry token (connection_table.cpp).
  std::shared_ptr<ConnectionState> accept_new(int index, const UdpAddress& from,
                                              const ngtcp2_pkt_hd& hd,
                                              const ngtcp2_cid* original_dcid);
  // Admission of a first Initial: caps, Retry, token check.
  std::shared_ptr<ConnectionState> admit_initial(int index, const UdpAddress& from,
                                                 const ngtcp2_pkt_hd& hd);
  // A datagram to `to` straight from socket `index`, outside any connection.
  void send_stateless(int index, const UdpAddress& to, const std::uint8_t* data, std::size_t len);
  Result<void, std::string> setup_tls(ConnectionState& c, const std::string* client_protocol);
  void register_cid(const std::shared_ptr<ConnectionState>& c, const std::uint8_t* data,
                    std::size_t len) {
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
  void begin_close();
  void shutdown_now();
};

// One per Connection / Incoming / stream handle family: when the last goes,
// the connection closes with code 0.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnectionState> c) : core(std::move(c)) {}
  ~ConnHandle() {
    std::lock_guard lock(core->ep->mu);
    if (core->phase == ConnectionState::Phase::Open ||
        core->phase == ConnectionState::Phase::Handshaking)
      core->close_locked(0, "");
  }
  std::shared_ptr<ConnectionState> core;
};

struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<EndpointState> c) : core(std::move(c)) {}
  ~EndpointOwner() { core->shutdown_now(); }
  std::shared_ptr<EndpointState> core;
};

// The QUIC library's callbacks of a server or a client connection, and the
// settings and transport parameters every connection starts with.
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& settings, const Timing& timing, Congestion congestion);
void fill_params(ngtcp2_transport_params& params, const Timing& timing);
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

// The endpoint's identity as TLS credentials with a raw public key; they
// check every peer's key (tls.cpp).
Result<gnutls_certificate_credentials_t, std::string> make_credentials(const SecretKey& secret);

// What every TLS session offers: TLS 1.3 only, raw public keys signed with
// Ed25519.
inline constexpr const char* TLS_PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519";

using Phase = ConnectionState::Phase;

}  // namespace kestrun::endpoint::detail
