/*
 * Starts the relay service on loopback with admit as its access check and, when a local-network
 * address is found, an accept loop that hands its sockets to that same service. One Gate is shared
 * by the check, the server handle and take_denials: admit consults the allow list and records
 * refusals under denials_mu. A change in the allow list calls back into the service to disconnect
 * the key concerned. ServerCore owns the service and the acceptor, and its destructor ends both,
 * also when start_relay_server fails halfway.
 */
#include "peer/relays/server.hpp"

#include <sodium.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "core/text/hex.hpp"
#include "core/text/utf8.hpp"
#include "peer/async/async.hpp"
#include "peer/formats/settings.hpp"

namespace kestrun::relays {

namespace {

constexpr std::string_view kRemoteTarget = "kestrun_lib::remote";
constexpr std::string_view kGateTarget = "kestrun_remote::relay_server";
// admit takes the presence of this field as the sign that a request came through the tunnel.
constexpr std::string_view kClientHeader = "cf-connecting-ip";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Printable ASCII and tab pass, as does an empty value; one control or non-ASCII byte rejects the
// whole value.
bool visible_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

// application/x-www-form-urlencoded: "+" is a space, "%XY" a byte; a "%"
// without two hex digits stays as it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && kestrun::hex_value(in[i + 1]) >= 0 &&
               kestrun::hex_value(in[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(kestrun::hex_value(in[i + 1]) * 16 + kestrun::hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Text is repaired only after all escapes are decoded, since one UTF-8 character may span
  // several of them: "%C3%A9" is a single letter.
  return kestrun::utf8_lossy(out);
}

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
  for (auto& [n, v] : headers)
    if (equals_ignoring_case(n, name)) return &v;
  return nullptr;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both buffers, so the sizes have to match before it is
  // called.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string debug_text(const Denials& d) {
  std::string ips;
  for (std::size_t i = 0; i < d.ips.size(); ++i) ips += (i ? ", \"" : "\"") + d.ips[i] + "\"";
  return "Denials { count: " + std::to_string(d.count) + ", ips: [" + ips + "] }";
}

std::string debug_text(Gate& gate) {
  Denials copy;
  {
    // Copied under the lock and formatted after it, so the allow list's own debug_text runs
    // without denials_mu held.
    std::lock_guard lock(gate.denials_mu);
    copy = gate.denials;
  }
  return "Gate { allow: " + (gate.allow ? gate.allow->debug_text() : std::string("none")) +
         ", denials: " + debug_text(copy) + " }";
}

std::string relay_url(const tcp::endpoint& address) {
  auto ip = address.address();
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return "http://" + host + ":" + std::to_string(address.port()) + "/";
}

std::optional<std::string> client_token(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view query) {
  for (auto& [name, value] : headers) {
    if (!equals_ignoring_case(name, "authorization")) continue;
    // Leaves only the header loop; the query is still searched for a token.
    if (!visible_header_value(value)) break;  // an unreadable value ends the search
    auto space = value.find(' ');
    // In "Bearer abc" the first space is at index 6 and the token starts at 7. Another scheme,
    // such as Basic, moves on to the next header.
    if (space == 6 && equals_ignoring_case(std::string_view(value).substr(0, 6), "bearer"))
      return value.substr(7);
  }
  // Walks the "&"-separated parts and the first one named "token" wins: "a=1&token=x%2By" gives
  // "x+y". A part without "=" is a name with an empty value, so a bare "token" yields an empty
  // token rather than none.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    auto name = part.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (form_decode(name) == "token") return form_decode(value);
  }
  return std::nullopt;
}

void strip_client_header(std::vector<std::pair<std::string, std::string>>& headers) {
  std::erase_if(headers, [](auto& h) { return equals_ignoring_case(h.first, kClientHeader); });
}

bool admit(Gate& gate, const ClientRequest& request) {
  const Key& key = request.key;
  // Known keys and the pairing endpoint's own key get in without a token. Without an allow list
  // nobody does.
  bool in = gate.allow && gate.allow->read([&](const devices::Allow::State& s) {
    return s.keys.contains(key) || (s.pairing && s.pairing->key == key);
  });
  if (!in) {
    auto token = client_token(request.headers, request.query);
    if (token && gate.allow) {
      in = gate.allow->write([&](devices::Allow::State& s) {
        if (!s.pairing || !constant_time_equal(s.pairing->token, *token)) return false;
        // The first key to present the right token claims the pairing. From then on the same token
        // admits that key alone, so the phone can reconnect but a second one holding a copy is
        // refused.
        if (!s.pairing->phone) s.pairing->phone = key;
        return *s.pairing->phone == key;
      });
    }
  }
  const std::string* tunnel = find_header(request.headers, kClientHeader);
  if (in) {
    KLOG_AT(log::Level::info, kGateTarget,
            "relay: in key=" + formats::to_hex(std::span(key.data(), 5)) +
                " via=" + (tunnel ? "tunnel" : "direct"));
    return true;
  }
  // Only a value that parses as an address is kept, and in the parser's own spelling, so two ways
  // of writing one IPv6 address count as the same entry.
  std::optional<std::string> ip;
  if (tunnel && visible_header_value(*tunnel)) {
    boost::system::error_code ec;
    auto parsed = asio::ip::make_address(*tunnel, ec);
    if (!ec) ip = parsed.to_string();
  }
  std::lock_guard lock(gate.denials_mu);
  // The count covers direct refusals too and has no cap, so it can exceed the list: 25 refusals
  // from 25 tunnel addresses give a count of 25 and 20 addresses.
  gate.denials.count += 1;
  if (ip && gate.denials.ips.size() < MAX_DENIED_IPS &&
      std::find(gate.denials.ips.begin(), gate.denials.ips.end(), *ip) == gate.denials.ips.end())
    gate.denials.ips.push_back(*ip);
  return false;
}

// Connecting a UDP socket makes the system choose a route and with it the local address, which is
// then read back from the socket. The target comes from a range reserved for documentation and
// need not exist; without a route to it the connect fails and the result is none.
std::optional<tcp::endpoint> find_lan_ip(std::uint16_t lan_port) {
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  auto binds = resolver.resolve("0.0.0.0", "0", asio::ip::udp::resolver::numeric_host, ec);
  if (ec) return std::nullopt;
  asio::ip::udp::socket socket(io);
  bool bound = false;
  for (auto& b : binds) {
    boost::system::error_code e;
    // A socket left open by a failed bind has to be closed before it can be opened again.
    if (socket.is_open()) socket.close(e);
    socket.open(b.endpoint().protocol(), e);
    if (!e) socket.bind(b.endpoint(), e);
    if (!e) {
      bound = true;
      break;
    }
  }
  if (!bound) return std::nullopt;
  auto targets = resolver.resolve("192.0.2.1", "9", asio::ip::udp::resolver::numeric_host, ec);
  if (ec) return std::nullopt;
  bool connected = false;
  for (auto& t : targets) {
    boost::system::error_code e;
    socket.connect(t.endpoint(), e);  // a UDP connect sends nothing
    if (!e) {
      connected = true;
      break;
    }
  }
  if (!connected) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto ip = local.address();
  // Phones could not reach a loopback or unspecified address, so neither is offered.
  if (ip.is_v4() && (ip.to_v4().is_unspecified() || ip.to_v4().to_bytes()[0] == 127))
    return std::nullopt;
  if (ip.is_v6() && (ip.to_v6().is_unspecified() || ip.to_v6().is_loopback())) return std::nullopt;
  // The probe socket's own port is dropped; only its address is used.
  return tcp::endpoint(ip, lan_port);
}

// ---------------------------------------------------------------------------

struct ServerCore {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<RelayService> service;
  std::string local_url;
  std::optional<std::string> lan_url;
  // The accept loop runs on the acceptor's strand; closing it there ends it.
  std::shared_ptr<tcp::acceptor> lan_acceptor;

  ~ServerCore() {
    // Posted because the acceptor may be used only on its strand, where accept_lan runs. The
    // lambda holds its own pointer, so the acceptor outlives this object until the close has run.
    if (lan_acceptor)
      asio::post(lan_acceptor->get_executor(), [a = lan_acceptor] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    if (service) service->shutdown();
  }
};

const std::string& RelayServer::local_url() const {
  return core_->local_url;
}
const std::optional<std::string>& RelayServer::lan_url() const {
  return core_->lan_url;
}
std::shared_ptr<Gate> RelayServer::gate() const {
  return core_->gate;
}
std::shared_ptr<RelayService> RelayServer::service() const {
  return core_->service;
}

namespace {

// The local-network front: every connection is served by the relay service
// with the tunnel's client header removed, so nobody at home can pass as a
// tunnel client.
asio::awaitable<void> accept_lan(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::weak_ptr<RelayService> service, Timing timing) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                        async::tuple_awaitable);
    if (ec) {
      // Closing the acceptor makes the waiting accept fail, and this check then ends the loop. Any
      // other failure leaves it open and is retried after a pause, which keeps a lasting error
      // from spinning.
      if (!acceptor->is_open()) co_return;
      co_await async::sleep(timing.relay_accept_retry);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The loop holds the service only weakly, so it doesn't keep it alive, and it ends once the
    // service is gone.
    auto s = service.lock();
    if (!s) co_return;
    s->serve(std::move(socket), true);
  }
}

}  // namespace

kestrun::Result<std::pair<RelayServer, std::shared_ptr<devices::Allow>>, std::string>
start_relay_server(asio::any_io_executor executor, const RelayServerOptions& options) {
  auto mode_file = formats::mode_path(options.remote_dir);
  auto mode = formats::read_mode_file(mode_file);
  auto allow = std::make_shared<devices::Allow>();
  // With no address the server still starts, on loopback alone, and lan_url stays empty.
  std::optional<tcp::endpoint> lan_ip =
      options.find_lan_ip ? options.find_lan_ip(mode.lan_port) : std::nullopt;
  auto gate = std::make_shared<Gate>();
  gate->allow = allow;

  ServiceOptions service_options;
  // Port 0 lets the system pick a free port; the real one is read back through local_address
  // below.
  service_options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  service_options.check = [gate](const ClientRequest& r) { return admit(*gate, r); };
  service_options.timing = options.timing;
  auto spawned = options.spawn_service(executor, std::move(service_options));
  if (!spawned) return kestrun::fail("o servidor de ligação não abriu: " + spawned.error());
  // From here on an early return destroys the core, which shuts the service down again.
  auto core = std::make_shared<ServerCore>();
  core->gate = gate;
  core->service = *spawned;
  auto local = core->service->local_address();
  if (!local) return kestrun::fail(std::string("o servidor de ligação abriu sem endereço"));

  // Weak on purpose: the service's check holds the gate, the gate holds the allow list, and the
  // list holds this callback. A strong pointer would close that ring and keep them all alive.
  devices::set_on_change(*allow, [weak = std::weak_ptr(core->service)](const Key& key) {
    if (auto s = weak.lock()) s->disconnect(key);
  });

  if (lan_ip) {
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
    boost::system::error_code ec;
    acceptor->open(lan_ip->protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
    // at the end.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*lan_ip, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint actual;
    if (!ec) actual = acceptor->local_endpoint(ec);
    // A listener that can't open fails the whole start, unlike a missing local-network address.
    if (ec) return kestrun::fail(ec.message());
    core->lan_acceptor = acceptor;
    asio::co_spawn(acceptor->get_executor(), accept_lan(acceptor, core->service, options.timing),
                   asio::detached);
    core->lan_url = relay_url(actual);
    // The bound port differs from the stored one when, for example, that was 0 and the system
    // chose. Saving it lets the next start ask for the same port; a failed write is only logged.
    if (actual.port() != mode.lan_port) {
      if (auto w = formats::write_mode_file(mode_file, actual.port(), mode.mode); !w)
        KLOG_AT(log::Level::warn, kRemoteTarget, "remote: " + w.error());
    }
  }
  core->local_url = relay_url(*local);
  KLOG_AT(log::Level::info, kRemoteTarget,
          std::string("remote: relay up lan=") + (core->lan_url ? "true" : "false"));
  RelayServer server;
  server.core_ = std::move(core);
  return std::pair{std::move(server), std::move(allow)};
}

std::pair<std::uint64_t, std::vector<std::string>> take_denials(const RelayServer& server) {
  auto gate = server.gate();
  std::lock_guard lock(gate->denials_mu);
  // Read and reset under one lock, so each refusal lands in exactly one take.
  auto out = std::pair{gate->denials.count, std::move(gate->denials.ips)};
  gate->denials = {};
  return out;
}

}  // namespace kestrun::relays
