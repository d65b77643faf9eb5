/*
 * Opens and cancels the pairing of a new phone. Under remote.host_mu, a begin makes sure the host
 * runs, derives a secret key from a fresh random code, registers its public half with the own
 * relay's allow list and hands an endpoint under that key to the host's pairing task. The reply
 * carries the code as text and as a QR picture. The host has a single pairing slot, so a new
 * pairing first cancels the open one.
 */
#include "src/remote/pairing_commands.hpp"

#include <sodium.h>

#include <chrono>

#include "core/runtime/runtime.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/keys.hpp"
#include "peer/host/host.hpp"
#include "peer/pairing/pairing.hpp"
#include "peer/pairing/qr.hpp"
#include "src/remote/lifecycle.hpp"

namespace kestrun::remote {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What the interface shows for a pairing that has started.
struct Opened {
  std::string display;
  // True when the URI holds relay details besides the code, which a phone cannot get from the
  // displayed text.
  bool qr_only = false;
  std::string uri;
};

// A token for the relay gate: key_hex of 32 fresh random bytes, which are
// wiped once written out.
std::string pairing_token() {
  formats::Key bytes{};
  formats::random_bytes(bytes);
  std::string token = formats::key_hex(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

// Steps from the cancel of the open pairing to the start of the new one; the
// caller holds remote.host_mu.
asio::awaitable<CmdResult<Opened>> open_pairing(Remote& remote,
                                                std::shared_ptr<kestrun::shell::EventSink> events) {
  auto started = co_await start(remote, std::move(events));
  if (!started) co_return fail(started.error());
  // Shared ownership keeps the host alive over the awaits below.
  std::shared_ptr<host::Host> h = *started;
  host::cancel_pairing(*h);

  const std::string code = pairing::random_code();
  // The closure holds only a reference: GCC 12 destroys a closure temporary
  // inside an await twice, and a captured copy of the text would be freed twice.
  auto derived = co_await runtime::run_blocking(
      [&code] { return pairing::derive_pairing_keys(code); }, "remote_pair_begin");
  if (!derived) co_return fail(derived.error().message);
  pairing::PairingKeys keys = std::move(*derived);
  // The pairing endpoint runs under this key derived from the code, not under the host's own key,
  // which the phone learns from the URI's own-relay form.
  const endpoint::SecretKey secret(keys.secret);
  const formats::Key pairing_key = secret.public_key();

  // Plain unless a relay must be named: the own relay adds mode, host key, addresses and token, a
  // configured server adds its URL and token.
  pairing::UriForm form = pairing::PlainForm{};
  formats::RelaySetting relays = h->endpoint_settings;
  devices::Allow* allow = h->net ? h->net->allow.get() : nullptr;
  if (h->net) {
    auto urls = host::relay_urls(*h->net);
    // Checked before a token is made or the allow list changes, so this failure leaves nothing to
    // undo.
    if (urls.empty()) co_return fail(kNoAddress);
    std::string token = pairing_token();
    if (allow) {
      auto previous = devices::replace_pairing(*allow, {token, pairing_key, std::nullopt});
      devices::finish_pairing(*allow, std::move(previous));
    }
    form = pairing::OwnRelayForm{h->net->mode, formats::key_hex(h->endpoint.public_key()),
                                 std::move(urls), std::move(token)};
    // The computer's side uses the local relay URL, while the phone gets the URLs in the form.
    relays.value = formats::RelaySetting::Relays{{h->net->local_relay}, std::nullopt};
  } else if (const auto* server = std::get_if<formats::RelaySetting::Server>(&relays.value)) {
    form = pairing::ConfiguredRelayForm{server->url, server->token};
  }

  auto endpoint = endpoint::build_endpoint(h->executor, relays, {std::string(formats::PAIR_ALPN)},
                                           secret, h->timing, remote.options->host.endpoint);
  if (!endpoint) {
    // Withdraws the entry registered above, since no pairing task will exist to do it.
    devices::take_pairing(allow, pairing_key);
    co_return fail(endpoint.error());
  }

  const std::uint64_t id = h->next_pairing_id.fetch_add(1);
  auto [cancel, cancelled] = make_oneshot<std::monostate>();
  {
    // The slot is filled before the task is spawned, so a cancel can reach the pairing from its
    // first moment. Slot and task carry the same id.
    std::lock_guard lock(h->pairing_mu);
    h->pairing = host::PendingPairingSlot{id, std::move(cancel)};
  }
  const auto deadline = async::Clock::now() + h->timing.pairing_window;
  async::spawn(h->executor, host::handle_pairing(h, std::move(*endpoint), id, keys, deadline,
                                                 std::move(cancelled)));
  if (!remote.host || remote.host->host != h) {
    host::cancel_pairing(*h);
    co_return fail(kSwitchedOff);
  }
  Opened opened;
  opened.display = pairing::group_code(code);
  opened.qr_only = !std::holds_alternative<pairing::PlainForm>(form);
  opened.uri = pairing::pairing_uri(code, form);
  co_return opened;
}

}  // namespace

asio::awaitable<CmdResult<ordered_json>> remote_pair_begin(
    Remote& remote, std::shared_ptr<kestrun::shell::EventSink> events) {
  // Beginning a pairing also switches remote control on, and the marker stays if a later step
  // fails.
  if (auto marked = set_enabled(true); !marked) co_return fail(marked.error());
  // Declared outside the block so the result outlives the lock; the empty error is overwritten,
  // and the QR code is encoded with host_mu free.
  CmdResult<Opened> opened = fail(std::string());
  {
    auto guard = co_await remote.host_mu.lock();
    opened = co_await open_pairing(remote, std::move(events));
  }
  if (!opened) co_return fail(opened.error());
  auto code = pairing::encode_qr(opened->uri);
  if (!code) co_return fail(code.error());
  ordered_json reply;
  reply["display"] = opened->display;
  reply["qrOnly"] = opened->qr_only;
  // Seconds to milliseconds, widened to 64 bits before multiplying; a window of 60 would give
  // 60000.
  reply["expiresInMs"] = std::uint64_t{formats::PAIRING_WINDOW_S} * 1000;
  reply["qrSize"] = code->size;
  reply["qrModules"] = std::move(code->modules);
  co_return reply;
}

asio::awaitable<CmdResult<json>> remote_pair_cancel(Remote& remote) {
  auto guard = co_await remote.host_mu.lock();
  // Cancelling with no host running does nothing and still succeeds.
  if (remote.host) host::cancel_pairing(*remote.host->host);
  co_return json(nullptr);
}

}  // namespace kestrun::remote
