// The relay service: an HTTP/1 server whose WebSocket clients prove their
// endpoint key and then exchange QUIC datagrams by key (wire.hpp).
// "/ping" answers 200. Every client passes an access check after its proof;
// datagrams for a key go only to clients that proved that key.
//
// The service has at most one listener of its own and serves further
// connections handed to it (the application's local-network front); the
// connections of both that have not passed the access check are bounded
// together (pending.hpp), and a request's header must come within
// Timing::relay_header. Each
// connection runs on a strand of its own; the client table has one mutex,
// taken before a client's queue lock and never held across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/timing.hpp"
#include "peer/relays/pending.hpp"
#include "peer/relays/wire.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestrun::relays {

using formats::KeyHash;
using formats::Timing;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the access check sees of a client: the request's header fields as
// received (name, value), its URI query (without "?"), the proven key.
struct ClientRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string query;
  Key key{};
};
// True admits the client. May run on any thread, many at a time.
using AccessCheck = std::function<bool(const ClientRequest&)>;

struct ServiceOptions {
  std::optional<tcp::endpoint> listen;      // none: only handed connections
  std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
  AccessCheck check;                        // none: every proven client is in
  Timing timing;                            // relay_header limits a request's header
  bool batches = true;                      // send batches to clients that read them
  PendingLimits pending;                    // connections not past the gate (pending.hpp)
};

class RelayService : public std::enable_shared_from_this<RelayService> {
 public:
  // Binds the listener (when asked for) and starts accepting. Error: the
  // bind error's text.
  static kestrun::Result<std::shared_ptr<RelayService>, std::string> spawn(
      asio::any_io_executor executor, ServiceOptions options);
  ~RelayService();

  // The listener's address; none without a listener.
  std::optional<tcp::endpoint> local_address() const;
  // Serves one accepted connection exactly as the listener would. With
  // `strip_client_header`, "cf-connecting-ip" fields are removed from every
  // request first. The socket must be bound to a strand of its own.
  void serve(tcp::socket socket, bool strip_client_header);
  // Ends every relay connection of `key`.
  void disconnect(const Key& key);
  // Admitted clients of `key` right now.
  std::size_t clients_of(const Key& key) const;
  // Stops accepting and ends every connection; later handed connections are
  // closed at once.
  void shutdown();

  struct Client;  // one admitted WebSocket client

 private:
  RelayService(asio::any_io_executor executor, ServiceOptions options);
  void start_accept();
  void add(const std::shared_ptr<Client>& client);
  void remove(const std::shared_ptr<Client>& client);
  void forward(const Key& from, std::span<const Datagram> datagrams);
  void forget_connection(std::uint64_t id);
  // The connection's client passed the gate: it no longer counts as pending.
  void passed_gate(std::uint64_t id);
  template <class Stream>
  friend struct Connection;

  asio::any_io_executor executor_;
  ServiceOptions options_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::optional<tcp::endpoint> local_;
  mutable std::mutex mu_;  // guards the five below
  bool stopped_ = false;
  PendingTable pending_;
  std::unordered_map<Key, std::vector<std::shared_ptr<Client>>, KeyHash> clients_;
  std::unordered_map<std::uint64_t, std::function<void()>> open_;  // each connection's close
  std::uint64_t next_connection_ = 0;
};

}  // namespace kestrun::relays
