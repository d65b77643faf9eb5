// The application's own relay server: the relay service on 127.0.0.1 for the
// host endpoint and the quick tunnel, a second listener on the computer's
// local-network address for phones at home, and the request gate that lets in
// only the paired phones, the pairing endpoint and the phone holding the
// pairing token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "peer/devices/allow.hpp"
#include "peer/formats/timing.hpp"
#include "peer/relays/service.hpp"

namespace kestrun::relays {

using formats::Timing;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Refusals since the last take.
struct Denials {
  std::uint64_t count = 0;
  std::vector<std::string> ips;  // tunnel clients, at most 20, first refusal first
  bool operator==(const Denials&) const = default;
};
inline constexpr std::size_t MAX_DENIED_IPS = 20;

// The request gate, shared by the relay service and the server handle.
struct Gate {
  std::shared_ptr<devices::Allow> allow;
  std::mutex denials_mu;  // guards denials; taken with no other lock held
  Denials denials;
};
// "Gate { allow: devices::Allow { keys: N, pairing: B }, denials: Denials { count: C, ips: [...] }
// }"
std::string debug_text(Gate& gate);
std::string debug_text(const Denials& denials);

// "http://" + the address's text ("[v6]:port" for IPv6) + "/".
std::string relay_url(const tcp::endpoint& address);

// The token a client presents: the first "Authorization" value of the form
// "Bearer <token>" (scheme compared without case), else the query's "token".
std::optional<std::string> client_token(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view query);

// The access check; logs admissions and counts refusals.
bool admit(Gate& gate, const ClientRequest& request);

// Removes every "cf-connecting-ip" field.
void strip_client_header(std::vector<std::pair<std::string, std::string>>& headers);

// The local-network address to listen on (with `lan_port`), or none when the
// computer has no usable one.
std::optional<tcp::endpoint> find_lan_ip(std::uint16_t lan_port);

struct RelayServerOptions {
  std::filesystem::path remote_dir;  // holds mode.json
  // Replaceable, so tests listen on a loopback address of their choice.
  std::function<std::optional<tcp::endpoint>(std::uint16_t lan_port)> find_lan_ip =
      relays::find_lan_ip;
  // Replaceable, so tests can make the service fail to start.
  std::function<kestrun::Result<std::shared_ptr<RelayService>, std::string>(asio::any_io_executor,
                                                                            ServiceOptions)>
      spawn_service = RelayService::spawn;
  Timing timing;
};

struct ServerCore;
// The shared handle; the last copy to go stops the server.
class RelayServer {
 public:
  const std::string& local_url() const;
  const std::optional<std::string>& lan_url() const;
  std::shared_ptr<Gate> gate() const;
  std::shared_ptr<RelayService> service() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend kestrun::Result<std::pair<RelayServer, std::shared_ptr<devices::Allow>>, std::string>
  start_relay_server(asio::any_io_executor, const RelayServerOptions&);
  std::shared_ptr<ServerCore> core_;
};

// Starts the relay server. Errors: "o servidor de ligação não abriu: {}",
// "o servidor de ligação abriu sem endereço", or the local-network
// listener's own error text.
kestrun::Result<std::pair<RelayServer, std::shared_ptr<devices::Allow>>, std::string>
start_relay_server(asio::any_io_executor executor, const RelayServerOptions& options);

// Both fields of the gate's denials; leaves them empty.
std::pair<std::uint64_t, std::vector<std::string>> take_denials(const RelayServer& server);

}  // namespace kestrun::relays
