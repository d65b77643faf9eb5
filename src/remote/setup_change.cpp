/*
 * Applies a change in how phones reach the computer and answers the three commands behind it. Each
 * command takes host_mu, reads the setup, writes its settings file where needed, reads the setup
 * again and hands both readings to apply_setup_change under that same lock. There the connected
 * phones are told through the old host before it is shut down, and only then does a new start take
 * place. The names of the phones left behind travel back into the command's answer.
 */
#include "src/remote/setup_change.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/endpoint/relay_check.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/remote/lifecycle.hpp"

namespace kestrun::remote {

using devices::Device;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The error_code overload makes a path that cannot be examined count as switched off instead of
// throwing.
bool marker_present() {
  std::error_code ec;
  return fs::is_regular_file(enabled_file(), ec);
}

void warn(const std::string& text) {
  KLOG_AT(log::Level::warn, kLogTarget, "remote: " + text);
}

std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  return names;
}

// The names of the devices that did not move, in the list's order.
std::vector<std::string> left_behind(const std::vector<Device>& devices,
                                     const std::vector<std::string>& moved) {
  std::vector<std::string> names;
  for (const auto& d : devices)
    if (!std::binary_search(moved.begin(), moved.end(), d.id)) names.push_back(d.name);
  return names;
}

ordered_json change_answer(const char* first_key, ordered_json first, ordered_json status,
                           const std::vector<std::string>& pair_again) {
  ordered_json answer;
  answer[first_key] = std::move(first);
  answer["status"] = std::move(status);
  answer["pairAgain"] = pair_again;
  return answer;
}

// The number given to the user: the relay test's full limit in seconds, as
// the application runs it (tests shorten the wait, not the text).
long relay_test_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(formats::Timing{}.relay_test).count();
}

std::string relay_test_failure(const endpoint::RelayTestError& error) {
  switch (error.kind) {
    case endpoint::RelayTestError::Kind::Refused:
      return "O servidor recusou o token. Confira o token do relay.";
    case endpoint::RelayTestError::Kind::NoResponse:
      return "O servidor não respondeu em " + std::to_string(relay_test_seconds()) +
             " s. Confira o endereço e se ele está no ar.";
    default:
      return "Não foi possível ligar ao servidor: " + error.text;
  }
}

}  // namespace

// relay.json is asked first and wins over the mode. When reading it fails, the whole call fails
// instead of falling back to the mode, so a damaged file is not mistaken for having no own server.
Result<ConnectionSetup, std::string> current_setup() {
  const auto dir = remote_folder();
  auto relay = formats::read_relay_info(formats::relay_path(dir));
  if (!relay) return fail(relay.error());
  if (*relay) return ConnectionSetup{std::move(**relay)};
  return ConnectionSetup{formats::read_mode_file(formats::mode_path(dir)).mode};
}

asio::awaitable<std::vector<std::string>> announce_move(host::Host& h, const std::string& event,
                                                        const json& data,
                                                        std::chrono::milliseconds limit) {
  // The connections are copied out because connections_mu is a plain mutex and must not be held
  // across the co_await below. Copying before the broadcast also keeps a phone in the list when it
  // closes at once on hearing the event.
  std::vector<std::pair<std::string, endpoint::Connection>> live;
  {
    std::lock_guard lock(h.connections_mu);
    for (const auto& [session, connection] : h.connections)
      live.emplace_back(connection.device_id, connection.connection);
  }
  host::broadcast_event(h, std::nullopt, event, data);
  // One deadline serves all phones, though they are waited for in turn. With a limit of 3 s and a
  // first phone that closes after 2 s, the second has 1 s left, so the wait does not grow with the
  // number of phones.
  const auto deadline = async::Clock::now() + limit;
  std::vector<std::string> moved;
  for (auto& [device_id, connection] : live) {
    auto state = connection.close_state();
    // Past the deadline nothing is waited for, but the close state of the remaining phones is
    // still read, so one that moved in the meantime counts.
    if (state.kind == endpoint::CloseState::Kind::Open && async::Clock::now() < deadline) {
      auto closed = co_await async::timeout_at(deadline, connection.closed());
      state = closed ? *closed : connection.close_state();
    }
    if (state.kind == endpoint::CloseState::Kind::PeerApplication && state.code == kMovedCode)
      moved.push_back(device_id);
  }
  // One device may hold several connections, so its id can appear twice. The order matters to
  // left_behind too, whose binary_search needs a sorted list.
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  co_return moved;
}

std::optional<relays::RelayServer> prepare_relay_server(
    Remote& remote, asio::any_io_executor executor, std::optional<relays::RelayServer> running) {
  if (running) return running;
  // Built as the start builds it, so the new host finds the same server.
  relays::RelayServerOptions options;
  options.remote_dir = remote_folder();
  if (remote.options->find_lan_ip) options.find_lan_ip = remote.options->find_lan_ip;
  options.timing = remote.options->host.timing;
  auto started = relays::start_relay_server(std::move(executor), options);
  if (!started) {
    warn(started.error());
    return std::nullopt;
  }
  return std::move(started->first);
}

asio::awaitable<std::vector<std::string>> apply_setup_change(
    Remote& remote, const async::AsyncMutex::Guard& held,
    std::shared_ptr<kestrun::shell::EventSink> events,
    const Result<ConnectionSetup, std::string>& before, const ConnectionSetup& after) {
  (void)held;  // proof that the caller holds remote.host_mu
  // An earlier setup that could not be read counts as changed. It also keeps mode_only false, so
  // phones that do not move are named for a new pairing.
  const bool changed = !before || *before != after;
  const bool mode_only = before && !before->own_server() && !after.own_server();
  const bool marker = marker_present();
  // An unchanged setup still passes on when the marker exists but no host runs: the command then
  // serves as a fresh try at starting.
  if (!changed && (remote.host || !marker)) co_return std::vector<std::string>{};
  // Switched off, there is nobody to tell and nothing to restart. Going from lan to auto names
  // nobody, while a change that involves an own server names every device in the devices file.
  if (!remote.host && !marker) {
    if (mode_only) co_return std::vector<std::string>{};
    co_return names_of(read_devices_file());
  }

  std::optional<relays::RelayServer> taken;
  // The relay server is taken out of the running host so that it can outlive that host: it is
  // either handed to the next start or ended after the shutdown.
  if (remote.host) taken = std::exchange(remote.host->own_relay, std::nullopt);

  std::vector<std::string> moved;
  std::optional<relays::RelayServer> next_relay;
  const auto wait = remote.options->host.timing.move_wait;
  if (after.own_server()) {
    const auto& info = std::get<formats::RelayInfo>(after.value);
    if (remote.host) {
      // Built before the await: GCC 12 destroys braced temporaries inside a
      // co_await expression twice.
      json data{{"relay", formats::relay_info_json(info)}};
      moved = co_await announce_move(*remote.host->host, "relay.changed", data, wait);
    }
  } else {
    auto executor = co_await asio::this_coro::executor;
    next_relay = prepare_relay_server(remote, std::move(executor), std::move(taken));
    // A moved-from optional still counts as holding a value, so it is emptied here; the server now
    // belongs to next_relay.
    taken.reset();
    if (remote.host) {
      // Phones cannot use the loopback listener: only the local-network URL.
      json urls = json::array();
      if (next_relay && next_relay->lan_url()) urls.push_back(*next_relay->lan_url());
      const std::string mode(formats::mode_text(std::get<formats::Mode>(after.value)));
      json data{{"mode", mode}, {"urls", std::move(urls)}, {"restart", true}};
      moved = co_await announce_move(*remote.host->host, "net.changed", data, wait);
    }
  }

  const auto devices = remote.host ? host::list_devices(*remote.host->host) : read_devices_file();
  std::vector<std::string> pair_again;
  // Between the two modes nobody is asked to pair again, not even a phone that did not close in
  // time.
  if (!mode_only) pair_again = left_behind(devices, moved);

  if (after.own_server()) {
    log::log("info", "remote", "remote.relay",
             {{"url", std::get<formats::RelayInfo>(after.value).url},
              {"moved", moved.size()},
              {"pairAgain", pair_again.size()}});
  } else {
    log::log("info", "remote", "remote.mode",
             {{"mode", std::string(formats::mode_text(std::get<formats::Mode>(after.value)))},
              {"moved", moved.size()},
              {"pairAgain", pair_again.size()}});
  }

  // From here remote.host is null, also during the waits of the shutdown; the caller's hold on
  // host_mu keeps others from acting on that gap.
  auto running = std::move(remote.host);
  if (running) co_await host::shutdown(running->host);
  stop_tunnel(remote);
  if (running) {
    // As when stopping: the old supervisor ends before the new start, so no
    // report of the old tunnel or relay server can overwrite the new state.
    running->supervisor.abort();
    co_await running->supervisor.join();
    running->host.reset();
  }
  // The own relay server goes only after the host that used it.
  taken.reset();

  // The marker is looked at again because waits lie in between: if it is gone by now, nothing
  // starts and next_relay ends with this coroutine. A failed start is only logged, and the caller
  // still gets the names.
  if (marker_present()) {
    auto started = co_await start(remote, events, std::move(next_relay));
    if (!started) warn(started.error());
  }
  co_return pair_again;
}

asio::awaitable<CmdResult<ordered_json>> remote_mode_set(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, std::string mode_text) {
  std::optional<formats::Mode> mode;
  if (mode_text == "lan") mode = formats::Mode::Lan;
  if (mode_text == "auto") mode = formats::Mode::Auto;
  if (!mode) co_return fail(CommandError("modo desconhecido: " + mode_text));

  const auto dir = remote_folder();
  std::vector<std::string> pair_again;
  {
    auto guard = co_await remote.host_mu.lock();
    const auto before = current_setup();
    const auto path = formats::mode_path(dir);
    const auto file = formats::read_mode_file(path);
    // The port read from the file is written back with the new mode, so a mode change does not
    // lose it. With the mode already right the write is skipped, but apply_setup_change still
    // runs.
    if (file.mode != *mode) {
      auto written = formats::write_mode_file(path, file.lan_port, *mode);
      if (!written) co_return fail(CommandError(written.error()));
    }
    // Read back rather than built from the argument: while relay.json holds a server it still
    // decides, and before and after come out equal.
    const auto after = current_setup();
    if (!after) co_return fail(CommandError(after.error()));
    pair_again = co_await apply_setup_change(remote, guard, events, before, *after);
  }
  auto view = formats::remote_mode_get(
      dir, [&remote] { return serialize_tunnel_state(remote.tunnel_state_copy()); });
  if (!view) co_return fail(view.error());
  auto status = co_await build_status(remote);
  co_return change_answer("view", std::move(*view), std::move(status), pair_again);
}

asio::awaitable<CmdResult<ordered_json>> remote_relay_set(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events, std::string url,
    std::string token) {
  auto info = formats::validate_relay_settings(url, token);
  if (!info) co_return fail(CommandError("Confira os campos: " + info.error() + "."));
  auto server = formats::parse_relay_url(*info);
  if (!server) co_return fail(CommandError(server.error()));
  const auto& options = remote.options->host;
  // The server is tested before host_mu is taken and before anything is saved, so a slow answer
  // does not hold up other users of the lock and a refused token leaves the old setup in place.
  auto tested = co_await endpoint::test_relay(*server, options.timing, options.endpoint);
  if (!tested) co_return fail(CommandError(relay_test_failure(tested.error())));

  const auto dir = remote_folder();
  std::vector<std::string> pair_again;
  {
    auto guard = co_await remote.host_mu.lock();
    const auto before = current_setup();
    auto saved = formats::save_relay_info(formats::relay_path(dir), *info);
    if (!saved) co_return fail(CommandError(saved.error()));
    const auto after = current_setup();
    if (!after) co_return fail(CommandError(after.error()));
    pair_again = co_await apply_setup_change(remote, guard, events, before, *after);
  }
  auto status = co_await build_status(remote);
  co_return change_answer("relay", formats::serialize_relay_reply(*info), std::move(status),
                          pair_again);
}

asio::awaitable<CmdResult<ordered_json>> remote_relay_clear(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events) {
  const auto dir = remote_folder();
  std::vector<std::string> pair_again;
  {
    auto guard = co_await remote.host_mu.lock();
    const auto before = current_setup();
    // Clearing goes through the same save function with no info; the setup read afterwards is then
    // the mode of mode.json.
    auto removed = formats::save_relay_info(formats::relay_path(dir), std::nullopt);
    if (!removed) co_return fail(CommandError(removed.error()));
    const auto after = current_setup();
    if (!after) co_return fail(CommandError(after.error()));
    pair_again = co_await apply_setup_change(remote, guard, events, before, *after);
  }
  auto status = co_await build_status(remote);
  co_return change_answer("relay", formats::serialize_relay_reply(std::nullopt), std::move(status),
                          pair_again);
}

}  // namespace kestrun::remote
