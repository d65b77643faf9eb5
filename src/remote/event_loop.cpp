/*
 * Takes host events one at a time from a channel and turns them into interface events, log entries
 * or a blocking job. Requests and pairing confirmations carry a reply slot, which is stored in
 * Remote's tables under the event's number before the interface hears that number, so an answer
 * can find it. Each table has its own mutex, and slots taken out are destroyed only after the
 * unlock.
 */
#include "src/remote/event_loop.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "peer/devices/allow.hpp"
#include "peer/shared_files/lookup.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/remote/lifecycle.hpp"

namespace kestrun::remote {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void emit(kestrun::shell::EventSink& events, std::string_view name, const ordered_json& payload) {
  // A failed delivery is only logged. A request the interface never heard of keeps its slot until
  // a later request expires it or the host stops.
  if (auto sent = events.emit_to("main", name, payload.dump()); !sent) {
    KLOG_AT(log::Level::warn, "kestrun_lib::remote",
            "remote: event not delivered to the interface: " + sent.error());
  }
}

ordered_json connection_fields(const host::event::Connect& e) {
  return {{"session", e.session}, {"device", e.device.name}, {"path", e.path}};
}

}  // namespace

void handle_host_event(Remote& remote, kestrun::shell::EventSink& events, host::HostEvent event) {
  // Every event uses up a number, also those that never show it, so the ids the interface sees
  // rise with gaps: a request may get 5, a logged path change 6 and the next request 7.
  const std::uint64_t number = remote.next_id.fetch_add(1) + 1;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host::event::Request>) {
          const auto now = remote.options->now();
          std::vector<PendingRequest> dropped;  // their slots close after the unlock
          {
            std::lock_guard lock(remote.pending_requests_mu);
            // Expiry runs only when another request arrives. With the limit of 150 s, an entry
            // stored exactly 150 s ago is dropped and one of 149 s stays.
            for (auto it = remote.pending_requests.begin(); it != remote.pending_requests.end();) {
              const auto age = now - it->second.stored;
              if (age >= kRequestMaxAge) {
                dropped.push_back(std::move(it->second));
                it = remote.pending_requests.erase(it);
              } else {
                ++it;
              }
            }
            // emplace does nothing when the key exists, which would lose the new reply slot, so an
            // entry under the same number is taken out first.
            auto it = remote.pending_requests.find(number);
            if (it != remote.pending_requests.end()) {
              dropped.push_back(std::move(it->second));
              remote.pending_requests.erase(it);
            }
            remote.pending_requests.emplace(number, PendingRequest{now, std::move(e.reply)});
          }
          dropped.clear();
          ordered_json payload;
          payload["id"] = number;
          payload["session"] = e.session;
          payload["device"] = devices::device_to_json(e.device);
          payload["method"] = e.method;
          payload["params"] = e.params;
          emit(events, "remote:request", payload);
        } else if constexpr (std::is_same_v<E, host::event::FileRequest>) {
          // The job runs later on a blocking thread, so it owns the id, name and reply instead of
          // pointing into the event.
          runtime::Runtime::get().blocking().post_fn(
              [id = std::move(e.id), name = e.device.name, reply = std::move(e.reply)]() mutable {
                shared_files::answer_file_request(std::move(id), std::move(name), std::move(reply));
              });
        } else if constexpr (std::is_same_v<E, host::event::PairConfirm>) {
          std::optional<OneshotSender<bool>> replaced;
          {
            std::lock_guard lock(remote.pending_pairings_mu);
            // try_emplace leaves its argument unmoved when the key exists, so e.reply can still be
            // exchanged in; the old slot dies after the unlock.
            auto [it, fresh] = remote.pending_pairings.try_emplace(number, std::move(e.reply));
            if (!fresh) replaced = std::exchange(it->second, std::move(e.reply));
          }
          ordered_json payload;
          payload["id"] = number;
          payload["deviceId"] = e.device_id;
          payload["name"] = e.name;
          payload["check"] = e.check;
          emit(events, "remote:pair-confirm", payload);
        } else if constexpr (std::is_same_v<E, host::event::PairingEnded>) {
          std::unordered_map<std::uint64_t, OneshotSender<bool>> dropped;
          {
            std::lock_guard lock(remote.pending_pairings_mu);
            dropped.swap(remote.pending_pairings);
          }
          dropped.clear();
          emit(events, "remote:pairing-ended", ordered_json{{"outcome", e.outcome}});
        } else if constexpr (std::is_same_v<E, host::event::Devices>) {
          emit(events, "remote:devices", devices::devices_to_json(e.devices));
        } else if constexpr (std::is_same_v<E, host::event::Sessions>) {
          emit(events, "remote:sessions", ordered_json(e.sessions));
        } else if constexpr (std::is_same_v<E, host::event::Connect>) {
          log::log("info", "remote", "remote.connect", connection_fields(e));
        } else if constexpr (std::is_same_v<E, host::event::Path>) {
          log::log("info", "remote", "remote.path",
                   {{"session", e.session}, {"device", e.device.name}, {"path", e.path}});
        } else if constexpr (std::is_same_v<E, host::event::Close>) {
          // Reads the duration as nanoseconds: 2,500,000,000 splits into 2 s and 500,000,000 ns,
          // giving 2000 + 500 = 2500 ms. Fractions of a millisecond are cut off.
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.duration);
          const auto nanos = (e.duration - seconds).count();
          const std::uint64_t ms = static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                   static_cast<std::uint64_t>(nanos) / 1'000'000;
          log::log("info", "remote", "remote.close",
                   {{"session", e.session},
                    {"device", e.device.name},
                    {"reason", e.reason},
                    {"path", e.path},
                    {"durationMs", ms}});
        }
      },
      event);
}

boost::asio::awaitable<void> event_loop(Remote& remote,
                                        std::shared_ptr<kestrun::shell::EventSink> events,
                                        async::Receiver<host::HostEvent> receiver) {
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) break;
    // Finished before the next receive, which keeps the events in order. The loop shares ownership
    // of the sink but only refers to remote, which must outlive it.
    handle_host_event(remote, *events, std::move(*event));
  }
}

}  // namespace kestrun::remote
