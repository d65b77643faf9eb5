// The pairing task: one temporary endpoint, one connection at a time, until a
// phone proves it knows the code and the user answers, the window closes, the
// attempts run out or the pairing is cancelled.
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "core/log/log.hpp"
#include "peer/endpoint/channel_binding.hpp"
#include "peer/formats/constants.hpp"
#include "peer/host/host.hpp"
#include "peer/pairing/pairing.hpp"

namespace kestrun::host {

using nlohmann::json;

namespace {

constexpr std::string_view SAVE_FAILED = "o computador não conseguiu guardar o aparelho: ";

// How a conversation with one phone ended. Without a connection the pairing
// ended before any phone got an answer.
struct Answered {
  std::string outcome;
  endpoint::Connection connection;
};

json success_answer(const Host& host) {
  json result = json::object();
  result["host"] = formats::key_hex(host.endpoint.public_key());
  result["hostName"] = host.name;
  result["net"] = net_info(host);
  if (const auto* server =
          std::get_if<formats::RelaySetting::Server>(&host.endpoint_settings.value))
    result["relay"] = json{{"url", server->url}, {"token", server->token}};
  else
    result["relay"] = nullptr;
  return result;
}

// Appends the phone (replacing an older entry of the same key) and saves the
// list. The error is the save's own text.
Result<void, std::string> store_device(Host& host, const Key& phone_key, const std::string& name) {
  const std::string id = formats::key_hex(phone_key);
  std::vector<Device> updated;
  {
    std::lock_guard lock(host.devices_mu);
    updated = host.devices;
    std::erase_if(updated, [&](const Device& d) { return d.id == id; });
    updated.push_back(Device{id, name, formats::unix_seconds_now(), std::nullopt});
    auto saved = devices::save_devices(host.dir, updated);
    if (!saved) return kestrun::fail(saved.error());
    host.devices = updated;
  }
  send_event(host, event::Devices{std::move(updated)});
  if (host.net && host.net->allow) devices::add_key(*host.net->allow, phone_key);
  return {};
}

// One phone on one connection, from its stream to the answer (steps of a
// single attempt). nullopt: the attempt failed and the caller closes it.
asio::awaitable<std::optional<std::string>> converse(std::shared_ptr<Host> host,
                                                     endpoint::Connection connection,
                                                     const pairing::PairingKeys& keys) {
  const auto step = host->timing.pairing_step;
  auto opened = co_await async::timeout(step, connection.accept_bi());
  if (!opened || !*opened) co_return std::nullopt;
  endpoint::BiStream stream = std::move(**opened);

  auto read = co_await async::timeout(step, formats::read_frame(stream.recv));
  if (!read || !*read || !**read) co_return std::nullopt;
  auto* request = std::get_if<formats::Req>(&***read);
  if (!request) co_return std::nullopt;
  const json& params = request->params;
  if (!params.is_object()) co_return std::nullopt;
  auto proof_member = params.find("proof");
  if (proof_member == params.end() || !proof_member->is_string()) co_return std::nullopt;
  auto proof = formats::decode_hex(proof_member->get_ref<const std::string&>());
  if (!proof) co_return std::nullopt;

  auto binding = endpoint::channel_binding(connection);
  if (!binding) co_return std::nullopt;
  const Key phone_key = connection.remote_key();
  if (request->method != "pair" ||
      !pairing::verify_pairing_proof(keys.proof_key, *binding, phone_key, *proof)) {
    KLOG_AT(log::Level::warn, LOG_TARGET, "remote: pairing attempt without a valid proof");
    co_return std::nullopt;
  }

  std::string given_name;
  if (auto name = params.find("name"); name != params.end() && name->is_string())
    given_name = name->get<std::string>();
  const std::string name = pairing::clean_name(given_name);
  const std::string check = pairing::check_code(*binding, phone_key);
  auto [reply, answer] = kestrun::make_oneshot<bool>();
  bool allowed = false;
  if (send_event(*host,
                 event::PairConfirm{formats::key_hex(phone_key), name, check, std::move(reply)})) {
    auto given = co_await async::receive(answer);
    allowed = given && *given;
  }

  formats::Res res;
  res.id = request->id;
  std::string outcome = "refused";
  if (!allowed) {
    res.error = "refused";
  } else if (auto stored = store_device(*host, phone_key, name); !stored) {
    res.error = std::string(SAVE_FAILED) + stored.error();
  } else {
    res.ok = true;
    res.result = success_answer(*host);
    outcome = "paired";
  }
  // (Built outside the await: GCC 12 destroys braced temporaries inside one twice.)
  const formats::Frame frame(std::move(res));
  (void)co_await formats::write_frame(stream.send, frame);
  (void)stream.send.finish();
  co_return outcome;
}

// Connections one after another until one is answered or the attempts are
// used up.
asio::awaitable<Answered> attempts(std::shared_ptr<Host> host, endpoint::Endpoint endpoint,
                                   const pairing::PairingKeys& keys) {
  Answered ended;
  for (int used = 0;;) {
    if (used >= formats::PAIRING_ATTEMPTS) {
      ended.outcome = "attempts";
      co_return ended;
    }
    auto incoming = co_await endpoint.accept();
    if (!incoming) {
      ended.outcome = "expired";
      co_return ended;
    }
    ++used;
    auto handshake = co_await incoming->handshake();
    if (!handshake) continue;
    endpoint::Connection connection = std::move(*handshake);
    auto outcome = co_await converse(host, connection, keys);
    if (outcome) {
      ended.outcome = std::move(*outcome);
      ended.connection = std::move(connection);
      co_return ended;
    }
    connection.close(formats::CLOSE_UNPAIRED, "no");
  }
}

// Everything but the cancel: the attempts under the deadline, then the wait
// for the phone to close. A device saved before the deadline stays "paired"
// even when the deadline cuts that wait short.
asio::awaitable<std::string> pairing_branch(std::shared_ptr<Host> host, endpoint::Endpoint endpoint,
                                            const pairing::PairingKeys& keys,
                                            async::Clock::time_point deadline) {
  auto answered = co_await async::timeout_at(deadline, attempts(host, endpoint, keys));
  if (!answered) co_return "expired";
  if (!answered->connection) co_return std::move(answered->outcome);
  const auto close_limit =
      std::min(async::Clock::now() + host->timing.pairing_close_wait, deadline);
  auto closed = co_await async::timeout_at(close_limit, answered->connection.closed());
  answered->connection = {};
  if (!closed && close_limit == deadline && answered->outcome != "paired") co_return "expired";
  co_return std::move(answered->outcome);
}

asio::awaitable<std::string> cancel_branch(kestrun::OneshotReceiver<std::monostate> cancel) {
  (void)co_await async::receive(cancel);
  co_return "cancelled";
}

}  // namespace

asio::awaitable<void> handle_pairing(std::shared_ptr<Host> host, endpoint::Endpoint endpoint,
                                     std::uint64_t pairing_id, pairing::PairingKeys keys,
                                     async::Clock::time_point deadline,
                                     kestrun::OneshotReceiver<std::monostate> cancel) {
  auto raced = co_await async::race(cancel_branch(std::move(cancel)),
                                    pairing_branch(host, endpoint, keys, deadline));
  std::string outcome = std::visit([](auto& text) { return std::move(text); }, raced);

  co_await endpoint::close_endpoint(endpoint.relay_setting(), endpoint);
  devices::take_pairing(host->net ? host->net->allow.get() : nullptr, endpoint.public_key());
  {
    std::lock_guard lock(host->pairing_mu);
    if (host->pairing && host->pairing->number == pairing_id) {
      host->pairing.reset();
      send_event(*host, event::PairingEnded{outcome});
    }
  }
  sodium_memzero(keys.secret.data(), keys.secret.size());
  sodium_memzero(keys.proof_key.data(), keys.proof_key.size());
}

}  // namespace kestrun::host
