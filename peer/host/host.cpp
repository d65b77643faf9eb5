// The host's state: start (identity, devices, endpoint, network details),
// shutdown, pairing cancel, the lookups, the broadcast, and the network
// details offered to phones.
#include "peer/host/host.hpp"

#include <cerrno>

#include "core/files/atomic_write.hpp"
#include "core/files/file_read.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "peer/formats/constants.hpp"
#include "peer/pairing/pairing.hpp"

// GCC 12 warns falsely about a coroutine frame's own operator delete when the
// coroutine may end by throwing (as start does when it is cancelled).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::host {

using kestrun::fail;
namespace fs = std::filesystem;

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string file_error(const fs::path& path, int err) {
  return path.string() + ": " + kestrun::os_error_text(err);
}

// The secret key from host.key, made and written privately on first start.
Result<endpoint::SecretKey, std::string> load_identity(const fs::path& dir) {
  fs::path path = dir / "host.key";
  auto text = kestrun::read_whole_file(path);
  if (!text) {
    // Only a missing file leads to a new key; any other read error is returned, so a file that
    // exists but cannot be read is not replaced by a new identity.
    if (text.error() != ENOENT) return fail(file_error(path, text.error()));
    auto key = endpoint::SecretKey::generate();
    auto written = kestrun::write_private_file(path, formats::to_hex(key.seed));
    // The key counts only once it is on disk. Running with an unsaved one would mean a different
    // identity at the next start.
    if (!written) return fail(path.string() + ": " + written.error());
    return key;
  }
  if (!kestrun::utf8_valid(*text))
    return fail(path.string() + ": stream did not contain valid UTF-8");
  std::string_view s(*text);
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  auto bytes = formats::decode_hex(s);
  // The file holds the 32-byte seed as 64 hex digits. The size check must come first, as the
  // fixed-size span below takes 32 bytes for granted.
  if (!bytes || bytes->size() != 32) return fail(path.string() + ": not a key");
  endpoint::SecretKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  std::fill(bytes->begin(), bytes->end(), 0);
  return key;
}

Result<std::vector<Device>, std::string> load_devices(const fs::path& dir) {
  fs::path path = dir / "devices.json";
  auto text = kestrun::read_whole_file(path);
  if (!text) {
    // A missing file counts as an empty list and is no error. A file that fails to parse is one,
    // so the host does not start with its paired devices silently gone.
    if (text.error() == ENOENT) return std::vector<Device>{};
    return fail(file_error(path, text.error()));
  }
  auto devices = devices::parse_devices(*text);
  if (!devices) return fail(path.string() + ": " + devices.error());
  return std::move(*devices);
}

// Each waits for its first relay from the relay switch.
void start_publishers(HostNet& net, asio::any_io_executor executor,
                      const endpoint::SecretKey& secret, const StartOptions& options) {
  for (auto& publisher : net.publishers)
    publisher.running =
        AddressPublisher::start(executor, publisher.url, secret, options.timing, options.publisher);
}

}  // namespace

// Each step that reports an error comes before the Host is made, so a failed start returns without
// a half-built host or a running accept loop.
asio::awaitable<Result<Started, std::string>> start(asio::any_io_executor executor, fs::path dir,
                                                    std::string name,
                                                    formats::RelaySetting endpoint_settings,
                                                    std::optional<NetOptions> net_options,
                                                    StartOptions options) {
  auto secret = load_identity(dir);
  if (!secret) co_return fail(std::move(secret).error());
  auto devices = load_devices(dir);
  if (!devices) co_return fail(std::move(devices).error());
  // Our relay server admits the endpoint's own link by its key, and a link
  // refused once stays down: the keys go in before the endpoint dials.
  if (net_options && net_options->allow)
    devices::rebuild_keys(*net_options->allow, *devices, secret->public_key());
  auto endpoint =
      endpoint::build_endpoint(executor, endpoint_settings, {std::string(formats::REMOTE_ALPN)},
                               *secret, options.timing, options.endpoint);
  if (!endpoint) co_return fail(std::move(endpoint).error());

  auto host = std::make_shared<Host>();
  if (net_options) {
    host->net = build_net(std::move(*net_options), *secret, options.timing);
    start_publishers(*host->net, executor, *secret, options);
  }
  host->dir = std::move(dir);
  host->name = pairing::clean_name(name);
  host->endpoint_settings = std::move(endpoint_settings);
  host->endpoint = std::move(*endpoint);
  auto [sender, receiver] = async::make_unbounded<HostEvent>();
  host->events = std::move(sender);
  host->devices = std::move(*devices);
  host->executor = executor;
  host->timing = options.timing;
  // Spawned last, because on a multi-threaded executor the loop may run at once and has to find
  // every field of the host set. It gets its own shared_ptr, so the host stays alive for the loop
  // even if the caller drops Started.
  async::spawn(executor, accept_loop(host));
  co_return Started{std::move(host), std::move(receiver)};
}

void cancel_pairing(Host& host) {
  std::lock_guard lock(host.pairing_mu);
  // Taking the slot out under the lock makes the cancel happen once: a second call finds it empty
  // and returns without another PairingEnded. shutdown relies on this when it calls twice.
  auto pending = std::exchange(host.pairing, std::nullopt);
  if (!pending) return;
  pending->cancel.send(std::monostate{});
  send_event(host, event::PairingEnded{"cancelled"});
}

asio::awaitable<void> shutdown(std::shared_ptr<Host> host) {
  cancel_pairing(*host);
  {
    // The inner block releases the mutex before the co_await below; a coroutine may resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it. Phones are
    // closed first so that each is given the "shutdown" reason before the endpoint goes.
    std::lock_guard lock(host->connections_mu);
    for (auto& [id, live] : host->connections)
      live.connection.close(formats::CLOSE_BYE, "shutdown");
  }
  co_await endpoint::close_endpoint(host->endpoint_settings, host->endpoint);
  // A closed endpoint is no longer worth advertising.
  if (host->net)
    for (auto& publisher : host->net->publishers)
      if (publisher.running) publisher.running->stop();
  // A pairing may have taken the slot while the endpoint was closing.
  cancel_pairing(*host);
}

std::optional<Device> find_device(const Host& host, std::string_view id) {
  std::lock_guard lock(host.devices_mu);
  for (const auto& d : host.devices)
    if (d.id == id) return d;
  return std::nullopt;
}

std::vector<Device> list_devices(const Host& host) {
  std::lock_guard lock(host.devices_mu);
  return host.devices;
}

std::vector<std::uint64_t> connection_keys(const Host& host) {
  std::lock_guard lock(host.connections_mu);
  std::vector<std::uint64_t> keys;
  keys.reserve(host.connections.size());
  for (const auto& [id, live] : host.connections) keys.push_back(id);  // a map: ascending
  return keys;
}

nlohmann::json net_info(const Host& host) {
  if (!host.net) return nullptr;
  return host_info(*host.net);
}

bool send_event(Host& host, HostEvent event) {
  return host.events.try_send(std::move(event)) == async::TrySend::Sent;
}

void broadcast_event(Host& host, std::optional<std::uint64_t> only, const std::string& event,
                     const nlohmann::json& data) {
  std::lock_guard lock(host.connections_mu);
  for (auto& [id, live] : host.connections) {
    if (only && *only != id) continue;
    // try_send does not wait, so one slow phone cannot hold up the others or keep connections_mu
    // locked. The entry stays in the map: this loop just closes the connection, and erasing here
    // would invalidate the iterator.
    if (live.outgoing.try_send(formats::Evt{event, data}) != async::TrySend::Sent)
      live.connection.close(formats::CLOSE_TOO_FAR_BEHIND, "too far behind");
  }
}

// ---------------------------------------------------------------------------

std::unique_ptr<HostNet> build_net(NetOptions options, const endpoint::SecretKey&,
                                   const Timing& timing) {
  auto net = std::make_unique<HostNet>();
  net->publish_urls = std::move(options.publish_urls);
  net->public_relays = std::move(options.public_relays);
  net->allow = std::move(options.allow);
  net->local_relay = std::move(options.local_relay);
  net->lan_relay = std::move(options.lan_relay);
  // Any value but "auto" counts as "lan", so an unknown mode gets no publishers.
  net->mode = options.mode == "auto" ? "auto" : "lan";
  if (net->mode == "auto")
    for (const auto& url : net->publish_urls)
      net->publishers.push_back(
          Publisher{url, timing.record_ttl, timing.record_republish, nullptr});
  return net;
}

std::vector<std::string> relay_urls(const HostNet& net) {
  std::optional<std::string> tunnel, home;
  {
    // Both are copied under one lock, so they belong to the same moment even while relays are
    // being switched. lan_relay is read without it: build_net sets it and mu does not guard it.
    std::lock_guard lock(net.mu);
    tunnel = net.tunnel_relay;
    home = net.home_relay;
  }
  std::vector<std::string> urls;
  if (net.lan_relay) urls.push_back(*net.lan_relay);
  // The tunnel hides the home relay: with all three set the result is the LAN URL and the tunnel
  // URL.
  if (tunnel)
    urls.push_back(*tunnel);
  else if (home)
    urls.push_back(*home);
  return urls;
}

nlohmann::json host_info(const HostNet& net) {
  nlohmann::json info = nlohmann::json::object();
  info["mode"] = net.mode == "lan" ? "lan" : "auto";
  // relay_urls locks net.mu itself, so the caller must not hold it: the mutex is not recursive.
  info["urls"] = relay_urls(net);
  return info;
}

}  // namespace kestrun::host
