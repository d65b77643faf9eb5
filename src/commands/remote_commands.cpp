#include "src/commands/modules.hpp"
#include "src/remote.hpp"

namespace kestrun_lib::commands {

void wire_remote_commands(Wiring& w) {
  w.bind("remote_respond", &remote::remote_respond, "id", "result", "error");
  w.bind("remote_pair_answer", &remote::remote_pair_answer, "id", "allow");
}

}  // namespace kestrun_lib::commands
