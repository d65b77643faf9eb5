// The desktop end of remote control: one Host while remote control runs. It
// owns the computer's identity key (host.key), the endpoint phones connect to,
// the paired devices (devices.json), the live phone connections and the
// pending pairing, and reports to the application through one unbounded
// channel of HostEvents.
//
// Per phone connection: the handler (admission, the frame loop, the end), the
// path watcher, the stream acceptor and the writer; plus one task per request
// in flight and one per file stream. Every frame to a phone goes through the
// connection's bounded queue of QUEUE_FRAMES frames; only the writer writes
// the control stream.
//
// Lock order: Host::devices_mu, connections_mu, pairing_mu and downloads_mu
// are never held together and never across a wait; HostNet::mu guards only
// the tunnel and home relays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "peer/async/async.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/proto.hpp"
#include "peer/formats/timing.hpp"
#include "peer/host/publisher.hpp"
#include "peer/pairing/pairing.hpp"
#include "peer/shared_files/lookup.hpp"

namespace kestrun::host {

namespace asio = boost::asio;
using devices::Device;
using formats::Key;
using formats::Timing;
using kestrun::OneshotSender;
using kestrun::Result;

inline constexpr std::string_view LOG_TARGET = "kestrun_remote::host";
inline constexpr std::size_t QUEUE_FRAMES = 1024;  // outgoing frames per connection
inline constexpr std::uint64_t MAX_DOWNLOADS = 2;  // file streams per phone at once
inline constexpr std::size_t FILE_CHUNK = 131'072;
inline constexpr std::size_t MAX_REFUSAL_CHARS = 1'024;
inline constexpr std::uint64_t STREAM_RESET = 400;

// ---------------------------------------------------------------------------
// Network details for phones, when the application runs its own relay server.

struct NetOptions {
  std::vector<std::string> publish_urls;           // address-publication relays ("auto" only)
  std::vector<formats::RelayEntry> public_relays;  // "auto" only
  std::shared_ptr<devices::Allow> allow;           // the relay server's allow list
  std::string local_relay;                         // the relay server's loopback URL
  std::optional<std::string> lan_relay;            // its local-network URL, if any
  std::string mode = "lan";                        // "lan" or "auto"
};

// An address publisher: publishes the host's relay under its key at `url`.
// Nothing is published until the relay switch sets its data.
struct Publisher {
  std::string url;
  std::chrono::milliseconds ttl{};
  std::chrono::milliseconds republish{};
  std::shared_ptr<AddressPublisher> running;  // started with the host
};

struct HostNet {
  std::vector<std::string> publish_urls;
  std::vector<formats::RelayEntry> public_relays;
  std::shared_ptr<devices::Allow> allow;
  std::string local_relay;
  std::optional<std::string> lan_relay;
  std::string mode;
  std::vector<Publisher> publishers;

  mutable std::mutex mu;  // guards the three below only
  std::optional<std::string> tunnel_relay;
  std::optional<std::string> home_relay;
  // The endpoint left the local relay for the public ones (set by a
  // tunnel-gone switch, cleared when a tunnel brings it back). home_relay
  // alone cannot say so: it is absent also when no public relay answered.
  bool on_public_relays = false;
};

std::unique_ptr<HostNet> build_net(NetOptions options, const endpoint::SecretKey& secret,
                                   const Timing& timing = {});
// [lan_relay], then tunnel_relay or else home_relay: 0, 1 or 2 URLs.
std::vector<std::string> relay_urls(const HostNet& net);
// {"mode": "lan"|"auto", "urls": [...]}, keys sorted.
nlohmann::json host_info(const HostNet& net);

// ---------------------------------------------------------------------------
// What the host reports to the application.

using RequestReply = Result<nlohmann::json, std::string>;
using FileAnswer = kestrun::shared_files::FileAnswer;
using FileServed = kestrun::shared_files::FileServed;
using FileRefused = kestrun::shared_files::FileRefused;

namespace event {
struct Request {
  Device device;
  std::string method;
  nlohmann::json params;
  std::uint64_t session = 0;
  OneshotSender<RequestReply> reply;
};
struct FileRequest {
  Device device;
  std::string id;
  OneshotSender<FileAnswer> reply;
};
struct PairConfirm {
  std::string device_id;
  std::string name;
  std::string check;
  OneshotSender<bool> reply;
};
struct PairingEnded {
  std::string outcome;
};
struct Devices {
  std::vector<Device> devices;
};
struct Sessions {
  std::vector<std::uint64_t> sessions;  // ascending
};
struct Connect {
  Device device;
  std::string path;  // "direct", "relay" or "unknown"
  std::uint64_t session = 0;
};
struct Path {
  Device device;
  std::string path;
  std::uint64_t session = 0;
};
struct Close {
  Device device;
  // "stream", "timeout", "computer", "phone", "move" or the connection error's text
  std::string reason;
  std::chrono::nanoseconds duration{};
  std::string path;
  std::uint64_t session = 0;
};
}  // namespace event

using HostEvent =
    std::variant<event::Request, event::FileRequest, event::PairConfirm, event::PairingEnded,
                 event::Devices, event::Sessions, event::Connect, event::Path, event::Close>;

// ---------------------------------------------------------------------------
// The host.

struct LiveConnection {
  std::string device_id;
  endpoint::Connection connection;
  async::Sender<formats::Frame> outgoing;
};

struct PendingPairingSlot {
  std::uint64_t number = 0;
  OneshotSender<std::monostate> cancel;  // fired to cancel; dropped when replaced
};

struct Host {
  std::filesystem::path dir;
  std::string name;
  std::unique_ptr<HostNet> net;  // present only with NetOptions
  formats::RelaySetting endpoint_settings;
  endpoint::Endpoint endpoint;
  async::Sender<HostEvent> events;

  mutable std::mutex devices_mu;
  std::vector<Device> devices;

  mutable std::mutex connections_mu;
  std::map<std::uint64_t, LiveConnection> connections;
  std::atomic<std::uint64_t> next_connection_id{1};

  mutable std::mutex pairing_mu;
  std::optional<PendingPairingSlot> pairing;
  std::atomic<std::uint64_t> next_pairing_id{1};

  mutable std::mutex downloads_mu;
  std::unordered_map<std::string, std::uint64_t> downloads;

  asio::any_io_executor executor;
  Timing timing;
};

struct Started {
  std::shared_ptr<Host> host;
  async::Receiver<HostEvent> events;
};

// What a start needs beyond the files: the runtime, the time limits and how
// the endpoint binds (tests and tools scale the times).
struct StartOptions {
  Timing timing;
  endpoint::EndpointOptions endpoint;
  PublisherOptions publisher;  // trust for https publication servers
};

// Reads or makes host.key, reads devices.json, builds the endpoint, and starts
// the accept loop. Errors: the file error's text, "{path}: not a key",
// "{path}: {parser's text}", or the endpoint's error text.
asio::awaitable<Result<Started, std::string>> start(asio::any_io_executor executor,
                                                    std::filesystem::path dir, std::string name,
                                                    formats::RelaySetting endpoint_settings,
                                                    std::optional<NetOptions> net_options,
                                                    StartOptions options = {});

// Closes every phone with 0 "shutdown" and the endpoint; a pending pairing is
// cancelled before and after.
asio::awaitable<void> shutdown(std::shared_ptr<Host> host);
void cancel_pairing(Host& host);

std::optional<Device> find_device(const Host& host, std::string_view id);
std::vector<Device> list_devices(const Host& host);
std::vector<std::uint64_t> connection_keys(const Host& host);
// host_info of Host::net, or null without it.
nlohmann::json net_info(const Host& host);

// Queues an "evt" frame for every phone (or only `only`) without waiting; a
// full or closed queue closes that phone with 429 "too far behind".
void broadcast_event(Host& host, std::optional<std::uint64_t> only, const std::string& event,
                     const nlohmann::json& data);

// The quick tunnel came up (its relay URL) or went away (none): moves the
// endpoint between the local relay and the public relays, publishes the relay
// under which phones find the host and, when the URLs offered to phones
// changed, tells every phone with "net.changed" ("restart" false). Nothing
// happens without Host::net. Awaited by the tunnel's one supervisor, so two
// switches never overlap.
asio::awaitable<void> switch_relays(std::shared_ptr<Host> host, std::optional<std::string> tunnel);
// Sets the published relay of every address publisher.
void publish_relay(HostNet& net, const std::string& url);

// Sends an event to the application; dropped when nobody listens.
bool send_event(Host& host, HostEvent event);

// ---------------------------------------------------------------------------
// Connections and streams (used by the tasks above; public for tests).

asio::awaitable<void> accept_loop(std::shared_ptr<Host> host);
asio::awaitable<void> handle_connection(std::shared_ptr<Host> host, endpoint::Incoming incoming);

// One pairing on its own endpoint (built from the keys' secret with the
// pairing protocol id, owned from now on), registered in Host::pairing under
// `pairing_id`. Ends with "paired", "refused", "cancelled", "expired" or
// "attempts", reported as PairingEnded while the slot is still its own; the
// endpoint is closed, the relay admission withdrawn and the keys wiped.
asio::awaitable<void> handle_pairing(std::shared_ptr<Host> host, endpoint::Endpoint endpoint,
                                     std::uint64_t pairing_id, pairing::PairingKeys keys,
                                     async::Clock::time_point deadline,
                                     kestrun::OneshotReceiver<std::monostate> cancel);
std::string path_kind(const endpoint::Connection& connection);
// The reason reported in event::Close for a connection's close state.
std::string close_reason(const endpoint::CloseState& state);
asio::awaitable<void> handle_stream(std::shared_ptr<Host> host, Device device,
                                    endpoint::Connection connection, endpoint::SendStream send,
                                    endpoint::RecvStream recv);
asio::awaitable<void> refuse_stream(endpoint::SendStream& send, const std::string& code,
                                    const std::string& message);
// The first `limit` Unicode characters of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t limit);

// One file stream's share of a phone's downloads; given back when dropped.
class DownloadSlot {
 public:
  // A slot when the phone has fewer than MAX_DOWNLOADS in progress.
  static std::optional<DownloadSlot> take(std::shared_ptr<Host> host, const std::string& device_id);
  DownloadSlot(DownloadSlot&& other) noexcept = default;
  DownloadSlot& operator=(DownloadSlot&&) = delete;
  ~DownloadSlot();

 private:
  DownloadSlot(std::shared_ptr<Host> host, std::string device_id)
      : host_(std::move(host)), device_id_(std::move(device_id)) {}
  std::shared_ptr<Host> host_;
  std::string device_id_;
};

}  // namespace kestrun::host
