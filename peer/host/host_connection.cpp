// Phone connections: admission, registration, the frame loop with its request
// tasks, the writer, the stream acceptor, the path watcher and the end with
// its report.
#include <chrono>

#include "core/log/log.hpp"
#include "peer/formats/constants.hpp"
#include "peer/host/host.hpp"

namespace kestrun::host {

using kestrun::OneshotReceiver;
using nlohmann::json;

namespace {

// The three texts tell where an answer was lost: the event could not be handed to the application,
// the application dropped the request without replying, or request_reply ran out first.
constexpr std::string_view NOT_RESPONDING = "o aplicativo não está respondendo";
constexpr std::string_view NO_ANSWER = "sem resposta do aplicativo";
constexpr std::string_view TIMED_OUT = "tempo esgotado";

// Stamps lastSeen on the phone's entries and saves the list; on a failed
// write nothing changes and nothing is reported.
void update_last_seen(Host& host, const std::string& device_id) {
  std::vector<Device> updated;
  {
    std::lock_guard lock(host.devices_mu);
    // All edits go to a copy, and host.devices takes it only after the save worked, so memory
    // never runs ahead of the file. The lock stays held across the save so that two phones
    // connecting together cannot overwrite each other's stamp.
    updated = host.devices;
    std::uint64_t now = formats::unix_seconds_now();
    for (auto& d : updated)
      if (d.id == device_id) d.last_seen = now;
    if (!devices::save_devices(host.dir, updated)) return;
    host.devices = updated;
  }
  send_event(host, event::Devices{std::move(updated)});
}

// One request's answer: the application's, or the failure that stood in.
formats::Res build_answer(std::uint64_t id, const std::optional<json>& hello_info,
                          std::optional<std::optional<RequestReply>> outcome) {
  formats::Res res;
  res.id = id;
  // Three layers are peeled in order: an empty outer optional means the timeout fired, an empty
  // inner one that the reply channel ended without a value, and the RequestReply itself holds JSON
  // or an error text.
  if (!outcome) {
    res.error = std::string(TIMED_OUT);
  } else if (!*outcome) {
    res.error = std::string(NO_ANSWER);
  } else if (**outcome) {
    res.ok = true;
    json value = std::move(***outcome);
    // Only a "hello" carries hello_info, and only an object can take the extra member; an array or
    // a string goes back unchanged.
    if (hello_info && value.is_object()) value["net"] = *hello_info;
    res.result = std::move(value);
  } else {
    res.error = (*outcome)->error();
  }
  return res;
}

// Runs as a task of its own, so a slow application does not hold up the frame loop. Answers can
// therefore leave in another order than their requests came, and the phone has to match them by
// id.
asio::awaitable<void> request_app(std::optional<json> hello_info,
                                  OneshotReceiver<RequestReply> reply, std::uint64_t id,
                                  async::Sender<formats::Frame> queue, Timing timing) {
  auto outcome = co_await async::timeout(timing.request_reply, async::receive(reply));
  formats::Frame answer = build_answer(id, hello_info, std::move(outcome));
  co_await queue.send(std::move(answer));
}

// The one place that writes to the control stream once the loop runs; answers from parallel
// request tasks pass through the queue so that their frames cannot interleave.
asio::awaitable<void> run_writer(async::Receiver<formats::Frame> queue, endpoint::SendStream send) {
  while (auto frame = co_await queue.receive())
    if (!co_await formats::write_frame(send, *frame)) break;
  // After a failed write nobody drains the queue any more, so it is closed rather than left to
  // fill up.
  queue.close();
}

asio::awaitable<void> accept_streams(Device device, endpoint::Connection connection,
                                     std::shared_ptr<Host> host) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    async::spawn(host->executor, handle_stream(host, device, connection, std::move(stream->send),
                                               std::move(stream->recv)));
  }
}

// Reports each change of path and returns the last one known when the connection closes, which
// handle_connection puts in the Close event.
asio::awaitable<std::string> watch_path(Device device, endpoint::Connection connection,
                                        std::shared_ptr<Host> host, std::string last,
                                        std::uint64_t session) {
  for (;;) {
    auto r = co_await async::race(connection.closed(), async::sleep(host->timing.path_sample));
    if (r.index() == 0) co_return last;
    std::string kind = host::path_kind(connection);
    // "unknown" is skipped and does not replace last: a path that goes A, unknown, A sends no
    // event at all.
    if (kind != last && kind != "unknown") {
      last = kind;
      send_event(*host, event::Path{device, kind, session});
    }
  }
}

// Reads frames until the control stream ends or fails.
asio::awaitable<void> frame_loop(Host& host, const Device& device, endpoint::Connection& connection,
                                 endpoint::RecvStream& recv, async::Sender<formats::Frame>& queue,
                                 std::uint64_t session) {
  for (;;) {
    auto frame = co_await formats::read_frame(recv);
    if (!frame) {
      KLOG_AT(log::Level::debug, LOG_TARGET,
              "remote: session " + std::to_string(session) + " ended: " + frame.error().text);
      co_return;
    }
    // No error but no frame either: the phone ended the stream in the regular way.
    if (!*frame) co_return;
    auto* req = std::get_if<formats::Req>(&**frame);
    if (!req) continue;  // "res" and "evt" from a phone mean nothing here
    // Frames can still be read after a close, and a device found revoked at registration enters
    // this loop already closed; its requests must not reach the application.
    if (!connection.close_state().is_open()) continue;
    std::optional<json> hello_info;
    if (req->method == "hello" && host.net) hello_info = host_info(*host.net);
    auto [reply, answer] = kestrun::make_oneshot<RequestReply>();
    // Only params is moved out of the request, because req->id is still needed for the answer on
    // both branches below.
    bool queued = send_event(host, event::Request{device, req->method, std::move(req->params),
                                                  session, std::move(reply)});
    if (queued) {
      async::spawn(host.executor, request_app(std::move(hello_info), std::move(answer), req->id,
                                              queue, host.timing));
    } else {
      formats::Res res;
      res.id = req->id;
      res.error = std::string(NOT_RESPONDING);
      // try_send is not awaited, so reading goes on even when the queue has no room for this
      // failure.
      queue.try_send(std::move(res));
    }
  }
}

}  // namespace

std::string path_kind(const endpoint::Connection& connection) {
  return std::string(endpoint::path_kind(connection));
}

std::string close_reason(const endpoint::CloseState& state) {
  using Kind = endpoint::CloseState::Kind;
  switch (state.kind) {
    case Kind::Open:
      // The connection is still up, so only the control stream ended. This holds only while our
      // own close has not yet been made.
      return "stream";
    case Kind::TimedOut:
      return "timeout";
    case Kind::ClosedByUs:
      return "computer";
    case Kind::PeerApplication:
      return state.code == formats::CLOSE_MOVED ? "move" : "phone";
    case Kind::Error:
      break;
  }
  return state.reason;
}

// The handshake happens in the spawned task, so one slow phone does not keep others from being
// accepted.
asio::awaitable<void> accept_loop(std::shared_ptr<Host> host) {
  while (auto incoming = co_await host->endpoint.accept())
    async::spawn(host->executor, handle_connection(host, std::move(*incoming)));
}

asio::awaitable<void> handle_connection(std::shared_ptr<Host> host, endpoint::Incoming incoming) {
  auto handshake = co_await incoming.handshake();
  if (!handshake) {
    KLOG_AT(log::Level::debug, LOG_TARGET, "remote: handshake failed: " + handshake.error());
    co_return;
  }
  endpoint::Connection connection = std::move(*handshake);
  const std::string device_id = formats::key_hex(connection.remote_key());
  auto found = find_device(*host, device_id);
  if (!found) {
    KLOG_AT(log::Level::warn, LOG_TARGET, "remote: refused a key that is not on the list");
    connection.close(formats::CLOSE_UNPAIRED, "unpaired");
    co_return;
  }
  const Device device = std::move(*found);

  // A phone that opens no control stream in time is dropped before registration, so the
  // application sees neither Connect nor Close for it.
  auto control = co_await async::timeout(host->timing.control_stream_wait, connection.accept_bi());
  if (!control || !*control) {
    connection.close(formats::CLOSE_NO_STREAM, "no stream");
    co_return;
  }
  endpoint::BiStream stream = std::move(**control);

  // Registration: the id is taken before the entry goes in, and the device is
  // looked up again after, so a revocation in between still closes it.
  auto [queue, queue_out] = async::make_bounded<formats::Frame>(QUEUE_FRAMES);
  const std::uint64_t session = host->next_connection_id.fetch_add(1);
  {
    std::lock_guard lock(host->connections_mu);
    host->connections[session] = LiveConnection{device_id, connection, queue};
  }
  // There is no return here: the closed connection still runs through the loop and the teardown,
  // so its entry is erased and its Connect gets a matching Close.
  if (!find_device(*host, device_id)) connection.close(formats::CLOSE_REVOKED, "revoked");
  update_last_seen(*host, device_id);

  const auto started = std::chrono::steady_clock::now();
  // The watcher starts from the same value that Connect reports, so its first Path event is a real
  // change.
  std::string path = host::path_kind(connection);
  send_event(*host, event::Connect{device, path, session});
  auto watcher = async::spawn(host->executor, watch_path(device, connection, host, path, session));
  send_event(*host, event::Sessions{connection_keys(*host)});
  auto acceptor = async::spawn(host->executor, accept_streams(device, connection, host));
  auto writer =
      async::spawn(host->executor, run_writer(std::move(queue_out), std::move(stream.send)));

  co_await frame_loop(*host, device, connection, stream.recv, queue, session);

  {
    std::lock_guard lock(host->connections_mu);
    host->connections.erase(session);
  }
  // Aborted, not drained: answers still in the queue are lost, as the control stream is over.
  writer.abort();
  acceptor.abort();
  queue = {};  // the request tasks hold their own senders
  // Must be read before the close below, or a session whose stream ended would be reported as
  // "computer" instead of "stream".
  std::string reason = close_reason(connection.close_state());
  if (connection.close_state().is_open()) connection.close(formats::CLOSE_BYE, "bye");
  // The watcher returns only once the connection is closed, so the close has to come first.
  // Joining it before Close is sent also keeps a late Path event from following the end of its
  // session.
  auto last_path = co_await watcher.join();
  auto duration = std::chrono::steady_clock::now() - started;
  send_event(*host,
             event::Close{device, std::move(reason),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(duration),
                          last_path ? std::move(*last_path) : std::string("unknown"), session});
  send_event(*host, event::Sessions{connection_keys(*host)});
}

}  // namespace kestrun::host
