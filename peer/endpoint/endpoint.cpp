// An endpoint: built with its identity and sockets, accepting and dialling
// connections, and its graceful close.
#include "peer/endpoint/endpoint.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint {

namespace detail {

// Needs `mu` held by the caller, as `close` and `shutdown_now` both do. A second run does no harm:
// `closing` stays set, and connections past Handshaking and Open are skipped.
void EndpointState::begin_close() {
  closing = true;
  accept_waiters.wake_all();
  // The copy keeps the loop valid and each connection alive even if closing one takes it out of
  // `connections`.
  auto all = connections;
  for (auto& c : all) {
    if (c->phase == ConnectionState::Phase::Handshaking || c->phase == ConnectionState::Phase::Open)
      c->close_locked(0, "");
  }
  // With no connection left to drain, no later removal would wake a waiting `close`, so it is
  // woken here.
  if (connections.empty()) drained.wake_all();
}

// Ends the endpoint without waiting for peers, either after the drain in `close` or directly from
// the last owner's destructor. It takes `mu` itself, so no caller may hold it; `closed` turns
// repeated calls into no-ops.
void EndpointState::shutdown_now() {
  std::lock_guard lock(mu);
  if (closed) return;
  begin_close();
  auto all = connections;
  // Each connection ends with the state it already holds, so a reason recorded earlier is not
  // replaced by a new one.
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

}  // namespace detail

using detail::ConnectionState;
using detail::ConnHandle;
using detail::EndpointState;
using detail::Phase;
using detail::StreamCore;

Result<Endpoint, std::string> build_endpoint(asio::any_io_executor executor,
                                             const RelaySetting& setting,
                                             std::vector<std::string> protocols,
                                             const SecretKey& secret, const Timing& timing,
                                             const EndpointOptions& options) {
  // libsodium has to be initialised before its first use, so this precedes the random secrets.
  formats::ensure_sodium();
  auto core = std::make_shared<EndpointState>(executor, timing);
  core->setting = setting;
  core->options = options;
  core->protocols = std::move(protocols);
  core->secret = secret;
  core->public_key = secret.public_key();
  // Both secrets are new for each endpoint, even under the same identity key: reset and Retry
  // tokens from an earlier endpoint do not match here.
  formats::random_bytes(core->reset_secret);
  formats::random_bytes(core->token_secret);
  auto cred = detail::make_credentials(secret);
  if (!cred) return kestrun::fail(std::move(cred).error());
  // From here on the state owns the credentials and its destructor frees them, so the failure
  // returns below need no cleanup.
  core->credentials = *cred;
  if (int rv = gnutls_priority_init(&core->priority, detail::TLS_PRIORITY, nullptr); rv != 0)
    return kestrun::fail(detail::gnutls_text(rv));

  std::string first_error;
  const std::array<UdpAddress, 2> binds{UdpAddress(asio::ip::udp::v4(), 0),
                                        UdpAddress(asio::ip::udp::v6(), 0)};
  // Index 0 is IPv4 and 1 is IPv6. A family that fails leaves its slot null and the other is still
  // tried, so a system without IPv6 gets a working endpoint whose `sockets[1]` is null. With
  // `direct` false the loop does not run.
  for (int i = 0; i < 2 && options.direct; ++i) {
    auto s = std::make_unique<EndpointState::Socket>(executor);
    boost::system::error_code ec;
    s->sock.open(binds[i].protocol(), ec);
    // Keeps IPv4 traffic off the IPv6 socket, where its peers would show up as mapped addresses.
    // The option has to be set before the bind.
    if (!ec && i == 1) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(binds[i], ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (ec) {
      if (first_error.empty()) first_error = ec.message();
      continue;
    }
    // Larger buffers (4 << 20 = 4,194,304 bytes) only help throughput, so a system that refuses
    // the size does not fail the build.
    boost::system::error_code ignored;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    // The bind asked for port 0, so the port the system picked is known only now.
    s->local_address = s->sock.local_endpoint(ignored);
    std::memcpy(&s->local, s->local_address.data(), s->local_address.size());
    s->local_len = static_cast<socklen_t>(s->local_address.size());
    core->sockets[i] = std::move(s);
  }
  // One bound family is enough. If both failed, the text is that of the first failure, the IPv4
  // one.
  if (options.direct && !core->sockets[0] && !core->sockets[1]) return kestrun::fail(first_error);
  {
    // The lock is needed although nobody has the endpoint yet: once a receive is started, its
    // handler may run on another executor thread.
    std::lock_guard lock(core->mu);
    for (int i = 0; i < 2; ++i)
      if (core->sockets[i]) core->start_receive(i);
    for (auto& entry : formats::relay_map(setting)) core->add_relay(entry);
    core->publish_relays();
  }
  Endpoint e;
  // Copies of the Endpoint share this owner, and the last one to go shuts the endpoint down. The
  // coroutines below hold only `core`, so a pending `accept` does not keep the endpoint open.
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
  // Without an IPv4 socket the port is 0, which cannot be dialled.
  return UdpAddress(asio::ip::address_v4::loopback(), s ? s->local_address.port() : 0);
}

const RelaySetting& Endpoint::relay_setting() const {
  return owner_->core->setting;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = owner_->core;
  // An empty pointer: the endpoint is closing.
  auto next = co_await async::wait_for(core->mu, core->accept_waiters,
                                       [&]() -> std::optional<std::shared_ptr<ConnectionState>> {
                                         // The queue is checked before `closing`, so a connection
                                         // already queued is still handed out during a graceful
                                         // close. `shutdown_now` empties the queue.
                                         if (!core->incoming.empty()) {
                                           auto c = core->incoming.front();
                                           core->incoming.pop_front();
                                           return c;
                                         }
                                         if (core->closing)
                                           return std::shared_ptr<ConnectionState>();
                                         return std::nullopt;
                                       });
  if (!next) co_return std::nullopt;
  co_return Incoming(std::make_shared<ConnHandle>(next));
}

namespace {
asio::awaitable<Result<std::shared_ptr<ConnHandle>, std::string>> await_handshake(
    std::shared_ptr<ConnHandle> handle) {
  // The handle is a parameter by value, so the connection stays referenced during the wait;
  // dropping its last handle would close it.
  auto c = handle->core;
  auto& mu = c->ep->mu;
  bool open = co_await async::wait_for(mu, c->handshake_waiters, [&]() -> std::optional<bool> {
    if (c->phase == Phase::Handshaking) return std::nullopt;
    return c->phase == Phase::Open;
  });
  if (!open) {
    std::lock_guard lock(mu);
    // A specific handshake or key failure wins; otherwise the close state tells why the connection
    // left Handshaking without opening.
    std::string why = c->failure.empty() ? describe(c->state) : c->failure;
    co_return kestrun::fail(why);
  }
  co_return handle;
}
}  // namespace

asio::awaitable<Result<Connection, std::string>> Incoming::handshake() {
  // The handle is copied, so the Incoming and the Connection share it, and dropping the Incoming
  // afterwards does not close the connection.
  auto h = co_await await_handshake(handle_);
  if (!h) co_return kestrun::fail(std::move(h).error());
  co_return Connection(std::move(*h));
}

UdpAddress Incoming::remote_address() const {
  return handle_->core->remote_address;
}

namespace {
// Starts a client connection from `local` (a socket's address, or our side
// of a relay) to `remote`; runs with the endpoint's mutex held.
Result<std::shared_ptr<ConnHandle>, std::string> start_dial(
    const std::shared_ptr<EndpointState>& core, int index, const UdpAddress& local,
    const UdpAddress& remote, const Key& expected_key, std::string_view protocol) {
  // `false` makes this the client side. `index` is the socket to use, or -1 for a relayed
  // connection.
  auto c = std::make_shared<ConnectionState>(core, false, index);
  c->expected_key = expected_key;
  detail::to_sockaddr(local, c->local, c->local_len);
  c->remote_address = remote;
  detail::to_sockaddr(remote, c->remote, c->remote_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                   nullptr};
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = detail::CID_LEN;
  core->new_cid(dcid.data, detail::CID_LEN);
  core->new_cid(scid.data, detail::CID_LEN);
  ngtcp2_settings settings;
  detail::fill_settings(settings, core->timing, core->options.congestion);
  ngtcp2_transport_params params;
  detail::fill_params(params, core->timing);
  auto callbacks = detail::make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, c.get());
      rv != 0)
    return kestrun::fail(std::string(ngtcp2_strerror(rv)));
  std::string alpn(protocol);
  if (auto r = core->setup_tls(*c, &alpn); !r) return kestrun::fail(r.error());
  ngtcp2_conn_set_keep_alive_timeout(c->conn, detail::to_ns(core->timing.keep_alive));
  // Only our source id is registered, because the peer's replies carry it as their destination.
  // The random `dcid` merely serves until the server supplies its own.
  core->register_cid(c, scid.data, scid.datalen);
  core->connections.insert(c);
  // Created only after the last failure return: the handle's destructor locks `mu`, which the
  // caller holds, so dropping it in here would deadlock.
  auto handle = std::make_shared<ConnHandle>(c);
  // Sends the first handshake packet; the timer follows because that write changes the library's
  // next deadline.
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
    // Checked under the same lock that adds the connection, so `begin_close` either finds the new
    // connection or this dial is refused.
    if (core->closing) co_return kestrun::fail(std::string("the endpoint is closed"));
    int index = address.address().is_v4() ? 0 : 1;
    if (!core->sockets[index])
      co_return kestrun::fail(std::string("no socket for this address family"));
    auto started = start_dial(core, index, core->sockets[index]->local_address, address,
                              expected_key, protocol);
    if (!started) co_return kestrun::fail(started.error());
    // Keeps a reference beyond the locked block, so that `started` is not the last one to go while
    // `mu` is held.
    handle = *started;
  }
  auto h = co_await await_handshake(std::move(handle));
  if (!h) co_return kestrun::fail(std::move(h).error());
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
                          return kestrun::fail(std::string("the endpoint is closed"));
                        // Looked up again on each check, since `relays` is a vector and a slot
                        // pointer kept across the wait could dangle. For the same reason the
                        // result is the id, not the slot.
                        auto* r = core->relay_by_url(relay_url);
                        if (!r) return kestrun::fail("no relay " + relay_url + " in the relay map");
                        if (r->state.kind == RelayState::Kind::Ended)
                          return kestrun::fail(r->state.error.value_or("the relay link ended"));
                        if (r->state.kind == RelayState::Kind::Connected) return r->id;
                        return std::nullopt;
                      }));
  if (!up) co_return kestrun::fail("the relay " + relay_url + " did not answer");
  if (!*up) co_return kestrun::fail(up->error());
  std::shared_ptr<ConnHandle> handle;
  {
    std::lock_guard lock(core->mu);
    // The lock was free between the wait and this block, so the endpoint may have begun closing
    // meanwhile.
    if (core->closing) co_return kestrun::fail(std::string("the endpoint is closed"));
    auto id = **up;
    // Both ends are synthetic addresses. With relay id 3, our side is port 3 with number 0, and
    // the first peer ever numbered is port 3 with number 1. The same key behind another relay gets
    // a different number.
    auto started = start_dial(core, -1, detail::relay_address(id, 0),
                              core->relay_peer_address(id, expected_key), expected_key, protocol);
    if (!started) co_return kestrun::fail(started.error());
    handle = *started;
  }
  auto h = co_await await_handshake(std::move(handle));
  if (!h) co_return kestrun::fail(std::move(h).error());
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

Endpoint::PacingCounts Endpoint::pacing_counts() const {
  // Copied under the lock so that both counters belong to the same moment.
  std::lock_guard lock(owner_->core->mu);
  return owner_->core->pacing;
}

async::Watch<std::vector<std::string>> Endpoint::addresses() const {
  return owner_->core->address_watch;
}

asio::awaitable<void> Endpoint::close() {
  auto core = owner_->core;
  {
    std::lock_guard lock(core->mu);
    // Returns at once only after a finished shutdown. A call made while another `close` is
    // draining waits as well, and its `shutdown_now` then finds `closed` set.
    if (core->closed) co_return;
    core->begin_close();
  }
  // The result is ignored because the shutdown follows either way: connections still present at
  // the limit are terminated there.
  co_await async::timeout(core->timing.drain_limit,
                          async::wait_for(core->mu, core->drained, [&]() -> std::optional<bool> {
                            if (core->connections.empty()) return true;
                            return std::nullopt;
                          }));
  core->shutdown_now();
}

}  // namespace kestrun::endpoint
