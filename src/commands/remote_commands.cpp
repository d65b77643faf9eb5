#include "src/commands/modules.hpp"
#include "src/remote.hpp"

namespace kestrun_lib::commands {

void wire_remote_commands(Wiring& w) {
  w.bind("remote_respond", &remote::remote_respond, "id", "result", "error");
  w.bind("remote_pair_answer", &remote::remote_pair_answer, "id", "allow");
  // Once the settings readers land (answered here, on the delivering thread):
  //   w.bind("remote_relay_get", &remote::remote_relay_get);
  //   w.bind("remote_mode_get", &remote::remote_mode_get);  // takes Remote&
}

}  // namespace kestrun_lib::commands
