/*
 * Keeps a websocket connection to a relay alive and passes datagrams over it. Link::start() runs
 * Core::run() on a strand; each round makes a stream and hands it to attempt(), which proves the
 * key through dial_and_prove(), then reads until the connection ends while a second coroutine
 * writes what send() queued. A failure leads to a pause and a new round, while a denial ends the
 * link. send() and stop() may come from other threads, so they share the stop flag, queue and
 * socket closer with the strand under one mutex. probe() uses the same dialling code once, without
 * retries.
 */
#include "peer/relays/client.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/tls/openssl_init.hpp"
#include "peer/async/async.hpp"
#include "peer/relays/outbox.hpp"
#include "peer/relays/wire.hpp"

namespace kestrun::relays {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Message = std::vector<std::uint8_t>;
using Seed = std::array<std::uint8_t, 32>;

namespace {

// The pause doubles after each wait up to the limit: 250, 500, 1000, 2000, 2000 ms. A connection
// that had been admitted puts it back to 250.
constexpr std::chrono::milliseconds FIRST_PAUSE{250};
constexpr std::chrono::milliseconds LONGEST_PAUSE{2'000};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

kestrun::Result<Target, std::string> parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return kestrun::fail("not a relay address: " + url);
  Target t;
  auto scheme = u->scheme();
  if (scheme == "https" || scheme == "wss")
    t.tls = true;
  else if (scheme != "http" && scheme != "ws")
    return kestrun::fail("not a relay address: " + url);
  t.host = u->host_address();
  if (u->host_type() == boost::urls::host_type::ipv6) {
    // The resolver and the certificate check want a bare address, so "[::1]" becomes "::1".
    // host_header below keeps the brackets and any explicit port.
    t.host = std::string(u->encoded_host_address());
    if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return kestrun::fail("not a relay address: " + url);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

// A refusal by the relay itself. It is final: run() does not retry after it, unlike after Failed.
struct Denied {
  std::string reason;
};
struct Failed {
  std::string reason;
  // Set only when the relay had admitted us before the connection ended; run() then starts again
  // from the shortest pause.
  bool was_connected = false;
};

// A view, not a copy: it is valid only until the buffer is cleared, read into again or destroyed.
std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.size()};
}

struct Admitted {
  bool batches = false;  // the relay reads batches
};

// Dials and proves. The stream is left open either way.
template <class WS>
asio::awaitable<std::variant<Admitted, Denied, Failed>> dial_and_prove(WS& ws, const Target& target,
                                                                       const Dial& dial,
                                                                       const Key& claimed,
                                                                       const Seed& seed) {
  // The steps must run in this order: resolve, connect, TLS if used, websocket upgrade, then
  // challenge, proof and verdict. Closing the stream is left to the caller.
  auto& layer = beast::get_lowest_layer(ws);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, found] =
      co_await resolver.async_resolve(target.host, target.port, async::tuple_awaitable);
  if (rec) co_return Failed{target.host + ": " + rec.message()};
  // One deadline spans the TCP connect, the TLS handshake and the websocket upgrade together; it
  // is not renewed between them.
  layer.expires_after(dial.connect_limit);
  auto [cec, where] = co_await layer.async_connect(found, async::tuple_awaitable);
  if (cec) co_return Failed{"connect: " + cec.message()};
  layer.socket().set_option(tcp::no_delay(true));
  // Compiled only for the TLS stream, since a plain tcp_stream has neither a native SSL handle nor
  // a handshake.
  if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
    boost::system::error_code ip_ec;
    asio::ip::make_address(target.host, ip_ec);
    // make_address fails for a name and succeeds for an IP literal. Server name indication is
    // defined for names only, so literals are left out.
    if (ip_ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
    // Must be set before the handshake. Chain verification alone would accept a valid certificate
    // issued for some other host.
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          async::tuple_awaitable);
    if (hec) co_return Failed{"TLS: " + hec.message()};
  }
  // The decorator holds a reference to dial, so dial must outlive the handshake, in which it is
  // called. insert() adds a field even if one of that name exists, whereas set() replaces it.
  ws.set_option(websocket::stream_base::decorator([&dial](websocket::request_type& req) {
    if (dial.token) req.set(http::field::authorization, "Bearer " + *dial.token);
    if (dial.batches) req.set(http::field::sec_websocket_protocol, BATCH_PROTOCOL);
    for (auto& [name, value] : dial.headers) req.insert(name, value);
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, target.host_header, target.resource,
                                           async::tuple_awaitable);
  if (wec) co_return Failed{"relay handshake: " + wec.message()};
  Admitted admitted;
  // Batches need both sides: we offered the protocol and the relay echoed it. A relay that ignores
  // the offer is still used, without batches.
  admitted.batches =
      dial.batches && response[http::field::sec_websocket_protocol] == BATCH_PROTOCOL;
  // The websocket stream runs its own timers from here on. The deadline of the TCP layer has to be
  // off, or it would cut a healthy connection once connect_limit had passed.
  layer.expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.binary(true);
  ws.read_message_max(MESSAGE_LIMIT);

  beast::flat_buffer buffer;
  auto [ec1, n1] = co_await ws.async_read(buffer, async::tuple_awaitable);
  if (ec1) co_return Failed{"relay: " + ec1.message()};
  auto challenge = bytes_of(buffer);
  if (challenge.size() != 1 + NONCE_LEN || challenge[0] != CHALLENGE)
    co_return Failed{"relay: no challenge"};
  // The challenge still points into buffer, so the proof has to be computed before buffer.clear().
  auto proof = relays::proof(claimed, seed, challenge.subspan(1));
  auto [ec2, n2] = co_await ws.async_write(asio::buffer(proof), async::tuple_awaitable);
  if (ec2) co_return Failed{"relay: " + ec2.message()};
  buffer.clear();
  auto [ec3, n3] = co_await ws.async_read(buffer, async::tuple_awaitable);
  if (ec3) co_return Failed{"relay: " + ec3.message()};
  auto verdict = bytes_of(buffer);
  if (verdict.size() == 1 && verdict[0] == ADMITTED) co_return admitted;
  // The text after the first byte is the relay's reason, and it may be empty. Any other answer
  // counts as Failed and so may be retried.
  if (!verdict.empty() && verdict[0] == DENIED)
    co_return Denied{std::string(verdict.begin() + 1, verdict.end())};
  co_return Failed{"relay: an unknown answer"};
}

std::shared_ptr<asio::ssl::context> client_context(const Dial& dial) {
  kestrun::tls::init_openssl();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // A load error below is not reported here. With peer verification on and no roots loaded, it
  // appears later as a failed TLS handshake. A ca_file replaces the system's roots instead of
  // adding to them.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (dial.ca_file)
    ctx->load_verify_file(dial.ca_file->string(), ec);
  else
    ctx->set_default_verify_paths(ec);
  return ctx;
}

Key public_of(const Seed& seed);

}  // namespace

// The state behind a Link, held by shared pointers so that the coroutine and posted tasks can
// outlive the Link. The callbacks run on the strand with mu released, so they may call send() or
// stop() without deadlock.
struct Link::Core : std::enable_shared_from_this<Link::Core> {
  Core(asio::any_io_executor ex, Dial d, Seed s, LinkCallbacks cb)
      : strand(asio::make_strand(ex)), dial(std::move(d)), seed(s), callbacks(std::move(cb)) {}
  ~Core() { sodium_wipe(); }
  void sodium_wipe() { sodium_memzero(seed.data(), seed.size()); }

  asio::strand<asio::any_io_executor> strand;
  Dial dial;
  Seed seed;
  LinkCallbacks callbacks;

  std::mutex mu;  // guards the three below
  bool stopped = false;
  async::Sender<Message> out;          // set while admitted
  std::function<void()> close_socket;  // set while a socket is open (runs on the strand)
  // Replaced under mu before each wait. The task posted by stop() cancels it, so a stopped link
  // need not sit out its pause.
  std::unique_ptr<asio::steady_timer> pause;

  template <class WS>
  asio::awaitable<std::variant<Denied, Failed>> attempt(std::shared_ptr<WS> ws, const Target& t);
  asio::awaitable<void> run();
  void report(LinkState s, const std::optional<std::string>& error) {
    if (callbacks.state) callbacks.state(s, error);
  }
  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

// Runs one connection from dialling to its end. There is no success result, because even a
// connection that worked ends as Failed, with was_connected set.
template <class WS>
asio::awaitable<std::variant<Denied, Failed>> Link::Core::attempt(std::shared_ptr<WS> ws,
                                                                  const Target& t) {
  {
    std::lock_guard lock(mu);
    if (stopped) co_return Failed{"stopped"};
    // A weak pointer, so that the stored closer does not keep a finished stream alive. It is
    // installed before dialling so that stop() can also break off a connection still being made.
    close_socket = [weak = std::weak_ptr(ws)] {
      if (auto w = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*w).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*w).close();
      }
    };
  }
  Key me = public_of(seed);
  auto verdict = co_await dial_and_prove(*ws, t, dial, me, seed);
  if (auto* d = std::get_if<Denied>(&verdict)) co_return *d;
  if (auto* f = std::get_if<Failed>(&verdict)) co_return *f;
  const bool batches = std::get<Admitted>(verdict).batches;

  auto [tx, rx] = async::make_bounded<Message>(QUEUE_LIMIT);
  {
    std::lock_guard lock(mu);
    // stop() may have come while we were dialling, when there was no queue for it to close.
    // Checking under the same lock that publishes out leaves no gap between the two.
    if (stopped) co_return Failed{"stopped"};
    out = tx;
  }
  tx = {};
  report(LinkState::Connected, std::nullopt);
  // The lambda captures nothing and takes everything as parameters, because parameters are copied
  // into the coroutine's frame while captures would be lost with the lambda. Its own ws pointer
  // keeps the stream alive until the last write returns.
  auto writer = [](std::shared_ptr<WS> ws, async::Receiver<Message> rx,
                   bool batches) -> asio::awaitable<void> {
    Outbox outbox(std::move(rx), batches);
    while (const Message* out = co_await outbox.next()) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(*out), async::tuple_awaitable);
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Shutting the socket down makes the pending read fail, so a writer that ends also ends the
    // read loop. In the other direction, the reader closes out when it ends.
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  };
  asio::co_spawn(strand, writer(ws, std::move(rx), batches), asio::detached);
  beast::flat_buffer buffer;
  boost::system::error_code ended;
  std::vector<Datagram> arrived;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, async::tuple_awaitable);
    if (ec) {
      ended = ec;
      break;
    }
    // A message that does not parse is dropped and the connection goes on.
    if (parse_datagrams(bytes_of(buffer), arrived) && callbacks.datagrams)
      callbacks.datagrams(arrived);
  }
  {
    std::lock_guard lock(mu);
    // stop() may already have closed and emptied out, hence the test.
    if (out) out.close();
    out = {};
  }
  beast::get_lowest_layer(*ws).close();
  co_return Failed{"the relay connection ended: " + ended.message(), true};
}

asio::awaitable<void> Link::Core::run() {
  // Keeps Core alive for as long as the loop runs, even after the Link has gone.
  auto self = shared_from_this();
  auto target = parse_target(dial.url);
  // A bad address cannot improve by retrying, so the link ends before any attempt.
  if (!target) {
    report(LinkState::Ended, target.error());
    co_return;
  }
  auto ctx = target->tls ? client_context(dial) : nullptr;
  auto pause_for = FIRST_PAUSE;
  std::optional<std::string> last_error;
  for (;;) {
    if (is_stopped()) co_return;
    report(LinkState::Connecting, last_error);
    std::variant<Denied, Failed> outcome;
    if (target->tls) {
      auto ws =
          std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(strand, *ctx);
      outcome = co_await attempt(ws, *target);
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(strand);
      outcome = co_await attempt(ws, *target);
    }
    {
      std::lock_guard lock(mu);
      close_socket = nullptr;
    }
    // A stop seen here ends the loop without an Ended report, and before the failure it caused can
    // be taken for a relay error.
    if (is_stopped()) co_return;
    if (auto* d = std::get_if<Denied>(&outcome)) {
      report(LinkState::Ended, "the relay refused us: " + d->reason);
      co_return;
    }
    auto& failed = std::get<Failed>(outcome);
    last_error = failed.reason;
    if (failed.was_connected) pause_for = FIRST_PAUSE;
    {
      std::lock_guard lock(mu);
      // Tested under the lock that installs the timer. A stop that comes later posts its task to
      // this strand, where it cannot run until the wait below has begun, so the cancel always
      // finds a wait to end.
      if (stopped) co_return;
      pause = std::make_unique<asio::steady_timer>(strand, pause_for);
    }
    // The result is ignored because expiry and cancellation both lead back to the stop check at
    // the top of the loop.
    co_await pause->async_wait(async::tuple_awaitable);
    pause_for = std::min(pause_for * 2, LONGEST_PAUSE);
  }
}

std::shared_ptr<Link> Link::start(asio::any_io_executor executor, Dial dial, Seed seed,
                                  LinkCallbacks callbacks) {
  auto link = std::shared_ptr<Link>(new Link());
  link->core_ = std::make_shared<Core>(executor, std::move(dial), seed, std::move(callbacks));
  auto core = link->core_;
  // Posted, never run inline: the caller may hold a lock that the link's
  // callbacks take.
  asio::post(core->strand, [core] {
    asio::co_spawn(
        core->strand, [core]() -> asio::awaitable<void> { co_await core->run(); }, asio::detached);
  });
  return link;
}

Link::~Link() {
  stop();
}

void Link::send(const Key& to, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(core_->mu);
  // Without an admitted connection the payload is silently dropped; nothing is kept for the next
  // one. The result of try_send is ignored too, so callers get no sign of delivery.
  if (core_->out) core_->out.try_send(datagram(to, payload));
}

// Safe to repeat: only the first call acts. It closes the queue at once but posts the socket and
// timer work, since those belong to the strand, and it does not wait for the loop to finish.
void Link::stop() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  if (core_->stopped) return;
  core_->stopped = true;
  if (core_->out) core_->out.close();
  core_->out = {};
  asio::post(core_->strand, [core = core_] {
    std::function<void()> close;
    {
      std::lock_guard lock(core->mu);
      // Copied under the lock and called after its release, so mu is not held during socket work.
      close = core->close_socket;
      if (core->pause) core->pause->cancel();
    }
    if (close) close();
  });
}

namespace {
// Derives the Ed25519 public key from the seed, so the key a link claims always matches the one it
// signs with.
Key public_of(const Seed& seed) {
  formats::ensure_sodium();
  Key pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::fill(sk.begin(), sk.end(), 0);
  return pk;
}
}  // namespace

// Makes one attempt and reports true if admitted, false if denied and an error for everything
// else, including a bad address. Unlike a Link, it takes the claimed key from the caller instead
// of deriving it from the seed.
asio::awaitable<kestrun::Result<bool, std::string>> probe(Dial dial, Key claimed, Seed seed) {
  auto target = parse_target(dial.url);
  if (!target) co_return kestrun::fail(target.error());
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  std::variant<Admitted, Denied, Failed> verdict;
  if (target->tls) {
    auto ctx = client_context(dial);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, *ctx);
    verdict = co_await dial_and_prove(ws, *target, dial, claimed, seed);
    beast::get_lowest_layer(ws).close();
  } else {
    websocket::stream<beast::tcp_stream> ws(ex);
    verdict = co_await dial_and_prove(ws, *target, dial, claimed, seed);
    beast::get_lowest_layer(ws).close();
  }
  if (std::holds_alternative<Admitted>(verdict)) co_return true;
  if (std::holds_alternative<Denied>(verdict)) co_return false;
  co_return kestrun::fail(std::get<Failed>(verdict).reason);
}

}  // namespace kestrun::relays
