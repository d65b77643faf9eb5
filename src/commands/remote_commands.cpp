/*
 * Binds the remote access, pairing, relay and shared file commands. Functions that take exactly
 * what the binder supplies are bound directly. The others go through small lambdas that add the
 * event sink from the context or the remote folder.
 */
#include "core/files/dirs.hpp"
#include "peer/formats/settings.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "src/commands/modules.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/pairing_commands.hpp"
#include "src/remote/setup_change.hpp"
#include "src/remote/state.hpp"

namespace kestrun::commands {

using remote::remote_folder;

void wire_remote_commands(Wiring& w) {
  // Only "enabled" is named, since the Remote state and the context are not arguments of the call.
  // The lambda exists to pass on ctx.events, as do those for pairing, mode and relay changes
  // below.
  w.bind(
      "remote_enable",
      [](remote::Remote& r, const CommandContext& ctx, bool enabled) {
        return remote::remote_enable(r, ctx.events, enabled);
      },
      "enabled");
  // A coroutine, because build_status() has to be awaited.
  w.bind("remote_status", [](remote::Remote& r) -> asio::awaitable<nlohmann::ordered_json> {
    co_return co_await remote::build_status(r);
  });
  w.bind("remote_revoke", &remote::remote_revoke, "deviceId");
  w.bind("remote_emit", &remote::remote_emit, "session", "event", "data");
  w.bind("remote_respond", &remote::remote_respond, "id", "result", "error");
  w.bind("remote_pair_answer", &remote::remote_pair_answer, "id", "allow");
  w.bind("remote_pair_begin", [](remote::Remote& r, const CommandContext& ctx) {
    return remote::remote_pair_begin(r, ctx.events);
  });
  w.bind("remote_pair_cancel", &remote::remote_pair_cancel);
  // The folder is looked up at each call, not once while wiring.
  w.bind("remote_relay_get", [] { return formats::remote_relay_get(remote_folder()); });
  w.bind("remote_mode_get", [](remote::Remote& r) {
    // The tunnel state is handed over as a callback, so it is read when the callee asks for it,
    // and from a copy instead of the live state.
    return formats::remote_mode_get(
        remote_folder(), [&r] { return remote::serialize_tunnel_state(r.tunnel_state_copy()); });
  });
  w.bind(
      "remote_mode_set",
      [](remote::Remote& r, const CommandContext& ctx, std::string mode) {
        return remote::remote_mode_set(r, ctx.events, std::move(mode));
      },
      "mode");
  // The names must keep the order url, token: both parameters are strings, so the compiler would
  // not notice a swap.
  w.bind(
      "remote_relay_set",
      [](remote::Remote& r, const CommandContext& ctx, std::string url, std::string token) {
        return remote::remote_relay_set(r, ctx.events, std::move(url), std::move(token));
      },
      "url", "token");
  w.bind("remote_relay_clear", [](remote::Remote& r, const CommandContext& ctx) {
    return remote::remote_relay_clear(r, ctx.events);
  });
  w.bind("shared_files_list", &shared_files::shared_files_list);
  w.bind("shared_files_usage", &shared_files::shared_files_usage);
  w.bind("shared_files_clear", &shared_files::shared_files_clear);
  w.bind("shared_file_remove", &shared_files::shared_file_remove, "id");
  w.bind("shared_file_path", &shared_files::shared_file_path, "id");
  w.bind("shared_file_reveal", &shared_files::shared_file_reveal, "id");
}

}  // namespace kestrun::commands
