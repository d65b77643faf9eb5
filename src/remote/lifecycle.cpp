/*
 * Starts, stops and reports the host that phones connect to; remote.host tells whether one runs. A
 * start reads the settings, brings up the relay server, the host, its event loop and the tunnel
 * supervisor, and fills remote.host only after all that succeeded; a stop empties it first and
 * then winds the pieces down. Both need remote.host_mu held by the caller. The commands take that
 * lock themselves and release it before build_status, which takes it again. The marker file
 * records the wish to be on, apart from whether a host runs.
 */
#include "src/remote/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/os_error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/settings.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/remote/event_loop.hpp"
#include "src/remote/tunnel_supervisor.hpp"

namespace kestrun::remote {

using devices::Device;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How long a stop waits for the host's last events to reach the window.
constexpr auto kEventLoopDrain = std::chrono::seconds(2);

// Text made only of white space counts as empty, and the newline that ends a hostname file is
// trimmed off.
std::string name_or_default(std::string_view text) {
  std::string name(trim_ascii_space(text));
  return name.empty() ? std::string("Computador") : name;
}

void log_info(const std::string& text) {
  KLOG_AT(log::Level::info, kLogTarget, text);
}

// Uses its own mutex because build_status reads the text after it has released host_mu.
void set_last_error(Remote& remote, std::optional<std::string> error) {
  std::lock_guard lock(remote.last_error_mu);
  remote.last_error = std::move(error);
}

// Used when a start is given no sink, so the code behind it needs no null checks. It reports
// success, which keeps the event loop from logging a warning for each event.
class DroppedEvents final : public kestrun::shell::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  kestrun::Result<void> emit_to(std::string_view, std::string_view, std::string) override {
    return kestrun::Ok{};
  }
};

const TunnelState kTunnelStopped{kTunnelOff, std::nullopt, std::nullopt, false};

std::optional<std::uint16_t> port_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_port()) return std::nullopt;
  return parsed->port_number();
}

// Starts the quick tunnel towards the relay server's loopback listener. A
// worker that cannot start is reported like one that gave up, so the
// supervisor shows its reason and falls back to "reserve".
TunnelEvents start_quick_tunnel(Remote& remote, kestrun::shell::EventSink* events,
                                const std::string& local_url,
                                const tunnel::WorkerOptions& options) {
  auto started = tunnel::start(remote, events, port_of(local_url), options);
  if (started) return std::move(*started);
  KLOG_AT(log::Level::warn, kLogTarget, "remote: " + started.error());
  // The channel carries just this one report, queued before the receiver is returned, so the
  // supervisor handles it like an event of a running worker.
  auto [sender, receiver] = async::make_unbounded<TunnelEvent>();
  (void)sender.try_send(TunnelEvent::failed(started.error(), false, false));
  return std::move(receiver);
}

// The start proper; its error text is the failure's own (no prefix).
asio::awaitable<Result<RunningHost, std::string>> start_pieces(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> sink,
    std::optional<relays::RelayServer> relay_server) {
  if (!sink) sink = std::make_shared<DroppedEvents>();
  auto* events = sink.get();
  auto executor = co_await asio::this_coro::executor;
  const auto dir = remote_folder();
  const auto& options = *remote.options;
  // Three outcomes: a file that cannot be used fails the start instead of silently choosing
  // another relay, an empty result selects the application's own relay server, and a value selects
  // the user's.
  auto relay = formats::read_relay_info(formats::relay_path(dir));
  if (!relay) co_return fail(relay.error());

  if (*relay) {
    // The user's relay wins over a server handed in by the caller, which is released before the
    // host starts.
    relay_server.reset();
    auto server = formats::parse_relay_url(**relay);
    if (!server) co_return fail(server.error());
    // Built before the await: GCC 12 destroys braced temporaries inside a
    // co_await expression twice.
    formats::RelaySetting endpoint{*server};
    auto name = computer_name(options.hostname_file);
    auto started = co_await host::start(executor, dir, std::move(name), std::move(endpoint),
                                        std::nullopt, options.host);
    if (!started) co_return fail(started.error());
    // The loop starts as soon as the host's event channel exists. It keeps the sink alive by
    // shared ownership, but holds remote by reference.
    auto loop = async::spawn(executor, event_loop(remote, sink, std::move(started->events)));
    set_tunnel_state(remote, events, kTunnelStopped);
    log_info("remote: listening devices=" +
             std::to_string(host::list_devices(*started->host).size()) + " relay=" + (*relay)->url);
    // There is no own relay and no supervisor here. stop still aborts and joins the empty task, so
    // an empty Task must accept both calls.
    co_return RunningHost{std::move(started->host), std::nullopt, {}, std::move(loop)};
  }

  const auto mode = formats::read_mode_file(formats::mode_path(dir)).mode;
  const bool auto_mode = mode == formats::Mode::Auto;
  // The relay server's gate and the host share this one list, so a key that pairing adds or
  // revocation removes through the host takes effect at the gate.
  std::shared_ptr<devices::Allow> allow;
  if (relay_server) {
    allow = relay_server->gate()->allow;
  } else {
    relays::RelayServerOptions relay_options;
    relay_options.remote_dir = dir;
    // Copied only when set, so that an empty function does not overwrite the relay server's
    // default finder.
    if (options.find_lan_ip) relay_options.find_lan_ip = options.find_lan_ip;
    relay_options.timing = options.host.timing;
    auto started = relays::start_relay_server(executor, relay_options);
    if (!started) co_return fail(started.error());
    relay_server = std::move(started->first);
    allow = std::move(started->second);
  }
  auto part = formats::net_options(auto_mode);
  host::NetOptions net_options;
  net_options.publish_urls = std::move(part.publish_urls);
  net_options.public_relays = std::move(part.public_relays);
  net_options.allow = allow;
  net_options.local_relay = relay_server->local_url();
  net_options.lan_relay = relay_server->lan_url();
  net_options.mode = std::string(formats::mode_text(mode));
  // The host's own endpoint gets the local URL alone; the local-network URL and the mode travel in
  // net_options.
  formats::RelaySetting endpoint{
      formats::RelaySetting::Relays{{relay_server->local_url()}, std::nullopt}};
  auto name = computer_name(options.hostname_file);
  auto started = co_await host::start(executor, dir, std::move(name), std::move(endpoint),
                                      std::move(net_options), options.host);
  // Nothing has been stored in remote yet, so on this failure the relay server is destroyed with
  // the coroutine.
  if (!started) co_return fail(started.error());
  auto loop = async::spawn(executor, event_loop(remote, sink, std::move(started->events)));
  std::optional<TunnelEvents> tunnel_events;
  // Only mode "auto" opens a tunnel. In the other modes the off state is reported and the
  // supervisor runs without tunnel events.
  if (auto_mode) {
    tunnel_events = start_quick_tunnel(remote, events, relay_server->local_url(), options.tunnel);
  } else {
    set_tunnel_state(remote, events, kTunnelStopped);
  }
  auto supervisor =
      async::spawn(executor, supervise_tunnel(remote, sink, started->host, *relay_server,
                                              std::move(tunnel_events), options.host.timing));
  log_info(
      "remote: listening devices=" + std::to_string(host::list_devices(*started->host).size()) +
      " mode=" + std::string(formats::mode_text(mode)));
  co_return RunningHost{std::move(started->host), std::move(relay_server), std::move(supervisor),
                        std::move(loop)};
}

}  // namespace

std::string computer_name(const fs::path& hostname_file) {
  if (auto text = read_whole_file(hostname_file)) return name_or_default(*text);
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(variable);
    // A variable that is not valid UTF-8 is passed over for the next one, but a valid blank one
    // ends the search with the default name.
    if (value && utf8_valid(value)) return name_or_default(value);
  }
  return "Computador";
}

Result<void, std::string> set_enabled(bool on) {
  const auto marker = enabled_file();
  auto failure = [&](int err) { return fail(marker.string() + ": " + os_error_text(err)); };
  if (on) {
    std::error_code ec;
    // On a first use the folder may not exist yet, and open creates only the file itself.
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return fail(marker.string() + ": " + os_error_text(ec));
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failure(errno);
    const bool written = ::write(fd, "1", 1) == 1;
    // Kept before the close, which may change errno and hide why the write failed.
    const int write_error = errno;
    ::close(fd);
    if (!written) return failure(write_error);
    return Ok{};
  }
  // A marker that is already gone counts as success, so switching off twice is no error.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return failure(errno);
  return Ok{};
}

asio::awaitable<Result<std::shared_ptr<host::Host>, std::string>> start(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events,
    std::optional<relays::RelayServer> relay_server) {
  // With a host already running, the events and relay_server arguments go unused and the caller
  // shares the existing host.
  if (remote.host) co_return remote.host->host;
  auto running = co_await start_pieces(remote, events, std::move(relay_server));
  if (!running) {
    set_last_error(remote, running.error());
    co_return fail(kNotStarted + running.error());
  }
  // Clears the reason of an earlier failed start; otherwise the status would show an error beside
  // a running host.
  set_last_error(remote, std::nullopt);
  remote.host = std::make_unique<RunningHost>(std::move(*running));
  co_return remote.host->host;
}

asio::awaitable<void> stop(Remote& remote, kestrun::shell::EventSink* events) {
  // Moving the pointer out empties remote.host at once, so a second stop returns right here and no
  // later step can be repeated on the same host.
  auto running = std::move(remote.host);
  if (!running) co_return;
  // The event loop is still running at this point, so the events caused by the shutdown can reach
  // the interface.
  co_await host::shutdown(running->host);
  stop_tunnel(remote);
  // The supervisor ends before the state goes "off", so that no report of
  // the stopped tunnel can come after it.
  running->supervisor.abort();
  co_await running->supervisor.join();
  std::unordered_map<std::uint64_t, PendingRequest> requests;
  {
    // Swapped out under the lock and cleared after it, so that nothing set off by a slot's
    // destruction runs while the mutex is held. The pairing table below gets the same treatment.
    std::lock_guard lock(remote.pending_requests_mu);
    requests.swap(remote.pending_requests);
  }
  requests.clear();
  std::unordered_map<std::uint64_t, OneshotSender<bool>> pairings;
  {
    std::lock_guard lock(remote.pending_pairings_mu);
    pairings.swap(remote.pending_pairings);
  }
  pairings.clear();
  set_tunnel_state(remote, events, kTunnelStopped);
  log_info("remote: stopped");
  running->own_relay.reset();
  // This reference must go before the wait below: the event loop runs until the host is gone, so
  // keeping it would use up the whole two seconds and end in an abort.
  running->host.reset();
  // The event loop ends once the host's last event is handled; it must be
  // over before the Remote state it reads can go (at exit, or a test's end).
  if (!co_await async::timeout(kEventLoopDrain, running->event_loop.join()))
    running->event_loop.abort();
  // After an abort the loop may still be winding down; this join waits until it no longer touches
  // remote.
  co_await running->event_loop.join();
}

void stop_host(Remote& remote, std::chrono::milliseconds limit) {
  // The lambda captures nothing and takes remote as a parameter, because a coroutine keeps its
  // parameters in its frame while captures die with the closure object.
  auto task = [](Remote& remote) -> asio::awaitable<void> {
    auto guard = co_await remote.host_mu.lock();
    // The windows are going: nothing more is sent to them.
    co_await stop(remote, nullptr);
  };
  // Shared with the task, which may outlive a wait that gave up.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  // The completion handler runs after an exception too, so the promise is fulfilled however the
  // task ends.
  asio::co_spawn(runtime::Runtime::get().executor(), task(remote),
                 [stopped](const std::exception_ptr&) { stopped->set_value(); });
  // On a time-out the task goes on by itself and may not have reached its own stop_tunnel call,
  // hence the call below in either case.
  if (done.wait_for(limit) != std::future_status::ready)
    KLOG_AT(log::Level::warn, kLogTarget, "remote: the host did not stop in time");
  // No tunnel program may outlive the application.
  stop_tunnel(remote);
}

void spawn_task(kestrun::shell::StateRegistry& states,
                std::shared_ptr<kestrun::shell::EventSink> events) {
  Remote& remote = states.state<Remote>();
  // Takes its arguments as parameters for the same reason as the task in stop_host. The caller
  // does not wait: a failure shows only in the log and in last_error.
  auto task = [](Remote& remote,
                 std::shared_ptr<kestrun::shell::EventSink> events) -> asio::awaitable<void> {
    auto guard = co_await remote.host_mu.lock();
    auto started = co_await start(remote, std::move(events));
    guard.unlock();
    if (!started) KLOG_AT(log::Level::warn, kLogTarget, "remote: " + started.error());
  };
  async::spawn(runtime::Runtime::get().executor(), task(remote, std::move(events)));
}

// Good for display only, since an unreadable file looks like no phones. revoke_in_file reads the
// file itself because it must tell the two apart before writing.
std::vector<Device> read_devices_file() {
  auto text = read_whole_file(remote_folder() / "devices.json");
  if (!text) return {};
  auto devices = devices::parse_devices(*text);
  if (!devices) return {};
  return std::move(*devices);
}

asio::awaitable<ordered_json> build_status(Remote& remote) {
  // The shared pointer is copied under the lock and used after it, so a stop meanwhile cannot
  // destroy the host being read. A caller that still holds host_mu would wait for itself here.
  std::shared_ptr<host::Host> running;
  {
    auto guard = co_await remote.host_mu.lock();
    if (remote.host) running = remote.host->host;
  }
  std::error_code ec;
  // The overload with an error code does not throw; a marker that cannot be examined reads as
  // switched off.
  const bool enabled = fs::is_regular_file(enabled_file(), ec);
  ordered_json status;
  status["enabled"] = enabled;
  status["running"] = running != nullptr;
  status["hostName"] = computer_name(remote.options->hostname_file);
  if (running) {
    status["devices"] = devices::devices_to_json(host::list_devices(*running));
    status["sessions"] = host::connection_keys(*running).size();
  } else {
    status["devices"] = devices::devices_to_json(read_devices_file());
    status["sessions"] = 0;
  }
  // Taken after the last co_await: a std::mutex must be unlocked by the thread that locked it, and
  // a suspended coroutine may resume on another.
  std::lock_guard lock(remote.last_error_mu);
  status["error"] = remote.last_error ? ordered_json(*remote.last_error) : ordered_json(nullptr);
  co_return status;
}

asio::awaitable<CmdResult<ordered_json>> remote_enable(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, bool enabled) {
  // The marker changes before the host does. If the start then fails, the command returns its
  // error and a later status shows enabled true, running false and the reason.
  if (auto marked = set_enabled(enabled); !marked) co_return fail(marked.error());
  {
    auto guard = co_await remote.host_mu.lock();
    if (enabled) {
      auto started = co_await start(remote, events);
      if (!started) co_return fail(started.error());
    } else {
      co_await stop(remote, events.get());
    }
  }
  co_return co_await build_status(remote);
}

namespace {

// Revocation while no host runs. A missing file has nothing to remove; one
// that cannot be read or parsed is left as it is and the command fails, so a
// damaged file never turns into an empty list of paired phones.
Result<void, std::string> revoke_in_file(const std::string& device_id) {
  const auto dir = remote_folder();
  const auto path = dir / "devices.json";
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == ENOENT) return Ok{};
    return fail(path.string() + ": " + os_error_text(text.error()));
  }
  auto devices = devices::parse_devices(*text);
  if (!devices) return fail(path.string() + ": " + devices.error());
  // An id that is not in the list removes nothing; the list is still written back and the command
  // succeeds.
  std::erase_if(*devices, [&](const Device& d) { return d.id == device_id; });
  auto saved = devices::save_devices(dir, *devices);
  if (!saved) return fail(saved.error());
  return Ok{};
}

// How long a revoked phone keeps its relay access after its connections were
// closed: long enough for the close to cross the relay.
constexpr auto kRevokeCloseDelivery = std::chrono::seconds(1);

// Cuts the relay access of a revoked phone, unless it was paired again meanwhile.
asio::awaitable<void> cut_relay_access(std::weak_ptr<host::Host> weak, std::string device_id,
                                       formats::Key key) {
  // The parameters are copies held in the coroutine's frame, as the caller's strings may be gone
  // after this wait.
  co_await async::sleep(kRevokeCloseDelivery);
  // Only a weak reference is held during the wait, so a pending cut does not keep a stopped host
  // alive.
  auto h = weak.lock();
  if (!h || !h->net || !h->net->allow || host::find_device(*h, device_id)) co_return;
  devices::remove_key(*h->net->allow, key);
}

Result<void, std::string> revoke_in_host(const std::shared_ptr<host::Host>& shared,
                                         const std::string& device_id) {
  auto& h = *shared;
  if (!host::find_device(h, device_id)) return Ok{};
  std::vector<Device> rest;
  {
    // The lock covers the copy, the save and the assignment, so no other change to the list is
    // lost in between. Memory changes only after the file was saved; a failed save leaves both
    // lists with the phone still in them.
    std::lock_guard lock(h.devices_mu);
    rest = h.devices;
    std::erase_if(rest, [&](const Device& d) { return d.id == device_id; });
    auto saved = devices::save_devices(h.dir, rest);
    if (!saved) return fail(saved.error());
    h.devices = rest;
  }
  host::send_event(h, host::event::Devices{rest});
  {
    std::lock_guard lock(h.connections_mu);
    // A phone may hold several sessions, so the search goes on after the first match.
    for (auto& [session, live] : h.connections) {
      if (live.device_id == device_id) live.connection.close(410, "revoked");
    }
  }
  // The phone must hear its 410: a phone that reaches us over the relay
  // would lose the close (and only see a time-out) if its relay access went
  // first. The host refuses the device from now on, so the short wait lets
  // nothing in.
  if (h.net && h.net->allow) {
    // The device id is read as the text form of the phone's key; one that does not parse skips the
    // cut.
    if (auto key = formats::parse_key_text(device_id)) {
      async::spawn(h.executor, cut_relay_access(shared, device_id, *key));
    }
  }
  return Ok{};
}

}  // namespace

asio::awaitable<CmdResult<ordered_json>> remote_revoke(Remote& remote, std::string device_id) {
  {
    // Held over the choice and the revocation, so no host can start and load devices.json while it
    // is being rewritten.
    auto guard = co_await remote.host_mu.lock();
    auto revoked =
        remote.host ? revoke_in_host(remote.host->host, device_id) : revoke_in_file(device_id);
    if (!revoked) co_return fail(revoked.error());
  }
  co_return co_await build_status(remote);
}

asio::awaitable<CmdResult<json>> remote_emit(Remote& remote, std::optional<std::uint64_t> session,
                                             std::string event, json data) {
  // Both prefixes end in a dot: "relay.x" is refused, while "relays" or a plain "net" passes.
  if (event.starts_with("relay.") || event.starts_with("net.")) {
    co_return fail("o evento " + event + " só sai do próprio aplicativo");
  }
  auto guard = co_await remote.host_mu.lock();
  // Without a running host the event is dropped, and the reply is null just the same.
  if (remote.host) host::broadcast_event(*remote.host->host, session, event, data);
  co_return json(nullptr);
}

}  // namespace kestrun::remote
