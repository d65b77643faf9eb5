#include "remote/settings.hpp"
#include "src/commands/modules.hpp"
#include "src/dirs.hpp"
#include "src/remote.hpp"

namespace kestrun_lib::commands {

namespace {
fs::path remote_folder() { return config_dir() / "remote"; }
}  // namespace

void wire_remote_commands(Wiring& w) {
  w.bind("remote_respond", &remote::remote_respond, "id", "result", "error");
  w.bind("remote_pair_answer", &remote::remote_pair_answer, "id", "allow");
  w.bind("remote_relay_get", [] { return kestrun_remote::settings::remote_relay_get(remote_folder()); });
  w.bind("remote_mode_get", [](remote::Remote& r) {
    return kestrun_remote::settings::remote_mode_get(remote_folder(), [&r] {
      return nlohmann::json(remote::serialize_tunnel_state(r.tunnel_state_copy()));
    });
  });
}

}  // namespace kestrun_lib::commands
