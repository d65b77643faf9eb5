/*
 * Carries one TCP connection from accept to datagram exchange as a coroutine on its own strand.
 * serve() registers the connection under mu_ and then launches Connection::run(), which answers
 * plain HTTP requests until an upgrade hands over to relay(). There the client signs a nonce and
 * passes the access check, and only then is it listed in clients_, where forward() finds it by
 * key. Other threads never touch a socket directly: they close a client's queue, which ends its
 * writer, or call a closer from open_, which posts to the strand. When the coroutine ends,
 * forget_connection() drops the bookkeeping.
 */
#include "peer/relays/service.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "core/process/file_limit.hpp"
#include "peer/async/async.hpp"
#include "peer/relays/outbox.hpp"
#include "peer/relays/wire.hpp"

namespace kestrun::relays {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Message = std::vector<std::uint8_t>;

namespace {
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
constexpr std::uint64_t BODY_LIMIT = 64 * 1024;
}  // namespace

// Shared by the client table and the connection's coroutine. Closing out is how the service cuts a
// client off, since its writer then ends and closes the socket. remove() compares pointers, so two
// connections of one key stay distinct.
struct RelayService::Client {
  Key key{};
  async::Sender<Message> out;
};

// One TCP connection: HTTP requests until one upgrades to the relay's
// WebSocket. Runs on the socket's strand.
template <class Stream>
struct Connection : std::enable_shared_from_this<Connection<Stream>> {
  // The trailing arguments go through the WebSocket stream to the layer below it: the socket alone
  // for plain TCP, the socket and the TLS context for TLS.
  template <class... Args>
  explicit Connection(std::shared_ptr<RelayService> service, bool strip, Args&&... args)
      : service(std::move(service)), strip(strip), ws(std::forward<Args>(args)...) {}

  std::shared_ptr<RelayService> service;
  const bool strip;
  websocket::stream<Stream> ws;
  std::uint64_t id = 0;

  auto& tcp_layer() { return beast::get_lowest_layer(ws); }
  // Must run on the connection's strand. Closing cancels the reads and writes in flight, so
  // coroutines waiting on them resume with an error and unwind. Errors are ignored because the
  // writer and the read loop may both get here for the same socket.
  void close_now() {
    boost::system::error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().close();
  }

  asio::awaitable<void> run();
  asio::awaitable<bool> answer(http::request<http::string_body>& req);
  asio::awaitable<void> relay(http::request<http::string_body> req);
};

namespace {

// Plain TCP has nothing to negotiate, so run() can call this for either stream type; the
// specialization below does the real handshake.
template <class Stream>
asio::awaitable<bool> tls_handshake(Stream&) {
  co_return true;
}
template <>
asio::awaitable<bool> tls_handshake(beast::ssl_stream<beast::tcp_stream>& s) {
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, async::tuple_awaitable);
  co_return !ec;
}

// Returns a copy without the question mark: "/r?a=1" gives "a=1", and a target without a query
// gives an empty string.
std::string query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}
// The result is a view into the target and lives no longer than it. Without a question mark find()
// returns npos, and substr then yields the whole target.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
  // Holds the connection alive across every suspension; the closers kept in open_ hold only weak
  // pointers.
  auto self = this->shared_from_this();
  const auto header_limit = service->options_.timing.relay_header;
  tcp_layer().expires_after(header_limit);
  if (!co_await tls_handshake(ws.next_layer())) {
    close_now();
    co_return;
  }
  // Declared outside the loop because a read may take in bytes of the next pipelined request,
  // which the next round must still find.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one with its limits set
    // again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    // Restarted for each request. It also bounds the idle wait on a kept-alive connection, the
    // reading of the body and the writing of the answer.
    tcp_layer().expires_after(header_limit);
    auto [ec, n] =
        co_await http::async_read(ws.next_layer(), buffer, parser, async::tuple_awaitable);
    if (ec) break;
    auto req = parser.release();
    // Done before the request goes any further, so the access check in relay() cannot see a value
    // the client supplied itself.
    if (strip) req.erase("cf-connecting-ip");
    if (websocket::is_upgrade(req)) {
      // The WebSocket stream keeps its own timeouts, set in relay(); a deadline left on the TCP
      // layer would cut a healthy relay connection.
      tcp_layer().expires_never();
      // Bytes read past the request (a client may send its first message at
      // once) belong to the WebSocket.
      co_await relay(std::move(req));
      co_return;
    }
    if (!co_await answer(req)) break;
  }
  close_now();
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::answer(http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "text/plain");
  // The query is left out of the comparison, so "/ping?x=1" is answered like "/ping". Other paths
  // get 426, which tells the client to upgrade.
  if (path_of(req.target()) == "/ping") {
    res.result(http::status::ok);
    res.body() = "pong";
  } else {
    res.result(http::status::upgrade_required);
    res.body() = "relay: open a WebSocket here";
  }
  // Sets Content-Length from the body, which a client on a kept-alive connection needs to know
  // where this answer ends.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(ws.next_layer(), res, async::tuple_awaitable);
  co_return !ec && req.keep_alive();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::relay(http::request<http::string_body> req) {
  auto self = this->shared_from_this();
  ws.binary(true);
  // A longer message fails the read and so ends the connection. Batch::add() keeps to the same
  // limit when sending.
  ws.read_message_max(MESSAGE_LIMIT);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A client that offers to read batches gets them, when this service sends
  // batches at all.
  bool batches = false;
  // The header is a comma-separated list, so "chat, kestrun-relay-batch" also turns batches on.
  if (service->options_.batches)
    for (auto offered : http::token_list(req[http::field::sec_websocket_protocol]))
      if (offered == BATCH_PROTOCOL) batches = true;
  if (batches)
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, BATCH_PROTOCOL);
    }));
  // run() has already read the request, so it is passed in rather than read again. The options
  // above must be set first, because the decorator edits the response that this call sends.
  auto [aec] = co_await ws.async_accept(req, async::tuple_awaitable);
  if (aec) {
    close_now();
    co_return;
  }
  // The client proves its key by signing a fresh nonce; the check only ever
  // sees a proven key.
  std::vector<std::uint8_t> nonce(NONCE_LEN);
  formats::random_bytes(nonce);
  Message challenge(1, CHALLENGE);
  challenge.insert(challenge.end(), nonce.begin(), nonce.end());
  auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge), async::tuple_awaitable);
  if (wec) co_return close_now();

  // Bounds the wait for the proof. The timer uses the coroutine's executor, the strand, so its
  // handler cannot run alongside the read, and its weak pointer does not prolong the connection.
  // cancel() completes the wait with an error, on which the handler does nothing.
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(service->options_.timing.relay_header);
  limit.async_wait([weak = std::weak_ptr(self)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->close_now();
  });
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, async::tuple_awaitable);
  limit.cancel();
  if (rec) co_return close_now();
  // Views the flat buffer's storage without copying; verify_proof() copies the key out, so nothing
  // depends on the buffer afterwards.
  auto bytes = std::span(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
  auto key = verify_proof(bytes, nonce);
  bool admitted = false;
  if (key) {
    ClientRequest request;
    for (auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
    request.query = query_of(req.target());
    request.key = *key;
    // The check runs inline on this coroutine's thread and is skipped for a failed proof. With no
    // check set, a proven key is enough.
    admitted = !service->options_.check || service->options_.check(request);
  }
  if (!admitted) {
    // The reason is sent twice, as a DENIED message and in the close frame. Results of both sends
    // are ignored because the socket is closed next either way.
    std::string why = key ? "denied" : "the proof does not verify";
    Message denied(1, DENIED);
    denied.insert(denied.end(), why.begin(), why.end());
    co_await ws.async_write(asio::buffer(denied), async::tuple_awaitable);
    websocket::close_reason reason(static_cast<websocket::close_code>(CLOSE_DENIED), why);
    co_await ws.async_close(reason, async::tuple_awaitable);
    co_return close_now();
  }

  // From here newer connections can no longer push this one out to make room.
  service->passed_gate(id);
  auto [tx, rx] = async::make_bounded<Message>(QUEUE_LIMIT);
  auto client = std::make_shared<RelayService::Client>(RelayService::Client{*key, tx});
  // Drops this coroutine's own handle, leaving the sender held by the client as the one that
  // counts.
  tx = {};
  // Listed before the client hears it is in: a client that has heard so
  // (and its peers, told by it) must find it listed, and a key removed at
  // that moment must find it to cut it off. Datagrams for it wait in its
  // queue until the writer below starts, after the answer.
  service->add(client);
  Message admitted_message(1, ADMITTED);
  auto [oec, on] = co_await ws.async_write(asio::buffer(admitted_message), async::tuple_awaitable);
  // The writer has not started yet, so nothing else would unlist the client or close the socket.
  if (oec) {
    service->remove(client);
    co_return close_now();
  }

  // The writer drains the client's queue on this strand while the loop below
  // reads; Beast allows one of each at a time.
  auto writer = [](std::shared_ptr<Connection> c, async::Receiver<Message> rx,
                   bool batches) -> asio::awaitable<void> {
    Outbox outbox(std::move(rx), batches);
    while (const Message* out = co_await outbox.next()) {
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(*out), async::tuple_awaitable);
      if (ec) break;
    }
    // Reached when the queue is closed or a write fails. Closing the socket makes the pending read
    // in relay() fail, so the reading side leaves too.
    c->close_now();
  };
  // The lambda captures nothing and takes its state as parameters, which live in the writer's own
  // coroutine frame. Captures would live in the lambda object, which dies with relay() while the
  // writer may still run.
  asio::co_spawn(co_await asio::this_coro::executor, writer(self, std::move(rx), batches),
                 asio::detached);

  std::vector<Datagram> arrived;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, async::tuple_awaitable);
    if (ec) break;
    auto message = std::span(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
    // The payloads in arrived are views into buffer, so they must be forwarded before the next
    // clear(). A message that does not parse is skipped and the connection goes on.
    if (parse_datagrams(message, arrived)) service->forward(client->key, arrived);
  }
  service->remove(client);  // closes the queue: the writer ends and closes
  close_now();
}

// ---------------------------------------------------------------------------

RelayService::RelayService(asio::any_io_executor executor, ServiceOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      pending_(pending_limits_for(kestrun::file_limit().soft, options_.pending)) {}

RelayService::~RelayService() = default;

kestrun::Result<std::shared_ptr<RelayService>, std::string> RelayService::spawn(
    asio::any_io_executor executor, ServiceOptions options) {
  // Uses new because the constructor is private and out of reach for make_shared.
  std::shared_ptr<RelayService> s(new RelayService(executor, std::move(options)));
  if (s->options_.listen) {
    // The acceptor lives on a strand: the accept loop and shutdown's close
    // never run at once.
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executor));
    // Each step runs only if the ones before it succeeded, so ec holds the first error when it is
    // checked.
    boost::system::error_code ec;
    acceptor->open(s->options_.listen->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*s->options_.listen, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return kestrun::fail(ec.message());
    // Asks the socket rather than the options, since listening on port 0 lets the system choose
    // the port. A failure here only leaves the address unknown.
    s->local_ = acceptor->local_endpoint(ec);
    if (ec) s->local_.reset();
    s->acceptor_ = std::move(acceptor);
    s->start_accept();
  }
  return s;
}

std::optional<tcp::endpoint> RelayService::local_address() const {
  return local_;
}

// The loop's self parameter keeps the service alive while it accepts, so a listening service lives
// on until shutdown() closes the acceptor.
void RelayService::start_accept() {
  auto loop = [](std::shared_ptr<RelayService> self) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_->async_accept(asio::make_strand(self->executor_),
                                                                 async::tuple_awaitable);
      if (ec) {
        {
          // The lock is confined to this block: the coroutine may resume on another thread after a
          // wait, and a mutex must be released by the thread that took it.
          std::lock_guard lock(self->mu_);
          if (self->stopped_) co_return;
        }
        if (!self->acceptor_->is_open()) co_return;
        // An error such as running out of file descriptors can persist, and retrying at once would
        // spin.
        asio::steady_timer pause(self->executor_, self->options_.timing.relay_accept_retry);
        co_await pause.async_wait(async::tuple_awaitable);
        continue;
      }
      boost::system::error_code ignored;
      // Sends small datagram messages without waiting to merge them. Failure costs only latency.
      socket.set_option(tcp::no_delay(true), ignored);
      self->serve(std::move(socket), false);
    }
  };
  asio::co_spawn(acceptor_->get_executor(), loop(shared_from_this()), asio::detached);
}

// Checking stopped_ and filling open_ under one lock means that shutdown() either finds this
// connection's closer or makes this call refuse the socket.
void RelayService::serve(tcp::socket socket, bool strip_client_header) {
  std::function<void()> launch;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto id = ++next_connection_;
    boost::system::error_code peer_error;
    // Fails when the peer has already gone; the connection is then dropped before it counts
    // against any limit.
    auto peer = socket.remote_endpoint(peer_error);
    if (peer_error) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // Over a limit of connections not yet past the gate, an older one of
    // them makes room (pending.hpp).
    if (auto out = pending_.add(id, peer.address())) {
      if (auto it = open_.find(*out); it != open_.end()) it->second();
    }
    auto prepare = [&]<class Stream>(std::shared_ptr<Connection<Stream>> c) {
      c->id = id;
      auto ex = c->ws.get_executor();
      // Only posts, so it may be called from any thread and with mu_ held, as the eviction above
      // does. Once the connection is gone the weak pointer makes it do nothing.
      open_[id] = [weak = std::weak_ptr(c), ex] {
        asio::post(ex, [weak] {
          if (auto c = weak.lock()) c->close_now();
        });
      };
      launch = [c = std::move(c), ex, id, self = shared_from_this()] {
        auto run = [](std::shared_ptr<Connection<Stream>> c) -> asio::awaitable<void> {
          co_await c->run();
        };
        // The completion handler runs however run() ends, an exception included, so the entry in
        // open_ is released in each case.
        asio::co_spawn(ex, run(c), [self, id](std::exception_ptr) { self->forget_connection(id); });
      };
    };
    if (options_.tls)
      prepare(std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
          shared_from_this(), strip_client_header, std::move(socket), *options_.tls));
    else
      prepare(std::make_shared<Connection<beast::tcp_stream>>(
          shared_from_this(), strip_client_header, std::move(socket)));
  }
  // Outside the lock because the coroutine and its completion handler take mu_ themselves.
  launch();
}

// Also runs for connections that passed the gate earlier, so pending_.remove() must accept an id
// it no longer holds.
void RelayService::forget_connection(std::uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  pending_.remove(id);
}

void RelayService::passed_gate(std::uint64_t id) {
  std::lock_guard lock(mu_);
  pending_.remove(id);
}

// Appending keeps the connections of a key in order of admission, which forward() relies on to
// pick the newest.
void RelayService::add(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu_);
  clients_[client->key].push_back(client);
}

// disconnect() or shutdown() may have unlisted the client already; then only the close is
// repeated. An emptied list is erased so that departed keys do not pile up.
void RelayService::remove(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client->key);
  if (it != clients_.end()) {
    std::erase(it->second, client);
    if (it->second.empty()) clients_.erase(it);
  }
  client->out.close();
}

// Swaps the address: what A sends under B's key reaches B under A's key. That key is the proven
// one, not one read from the message. datagram() copies the payload, so the caller's buffer is
// free afterwards.
void RelayService::forward(const Key& from, std::span<const Datagram> datagrams) {
  std::lock_guard lock(mu_);
  for (auto& d : datagrams) {
    auto it = clients_.find(d.key);
    if (it == clients_.end() || it->second.empty()) continue;  // nobody there: dropped
    // The newest connection of a key is the one its endpoint uses now. A full
    // queue drops the datagram; QUIC recovers as it does from a lost one.
    it->second.back()->out.try_send(datagram(from, d.payload));
  }
}

void RelayService::disconnect(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  for (auto& c : it->second) c->out.close();  // the writer ends and closes the socket
  clients_.erase(it);
}

std::size_t RelayService::clients_of(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? 0 : it->second.size();
}

// Moves the shared state out under the lock and closes outside it. The closers also reach
// connections that are not admitted yet. A second call returns at once.
void RelayService::shutdown() {
  std::vector<std::function<void()>> closers;
  std::unordered_map<Key, std::vector<std::shared_ptr<Client>>, KeyHash> clients;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, close] : open_) closers.push_back(close);
    clients.swap(clients_);
  }
  if (acceptor_) {
    // The accept loop runs on the service's executor; closing there keeps the
    // acceptor to one thread at a time.
    asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    });
  }
  for (auto& [key, list] : clients)
    for (auto& c : list) c->out.close();
  for (auto& close : closers) close();
}

}  // namespace kestrun::relays
