#include "src/commands/dispatcher.hpp"
#include "src/commands/modules.hpp"

namespace kestrun_lib::commands {

void wire_log_commands(Wiring& w) {
  // The batch is checked here already; the log writer takes it once it lands:
  //   w.bind("log_append", [](LogBatch b) { logx::log_append(std::move(b.text)); });
  w.bind("log_append", [](LogBatch) -> CmdResult<void> {
    return fail(CommandError(not_built_message("log_append")));
  });
  //   w.bind("logs_dir", &logx::logs_dir);
  //   w.bind("log_tail", &logx::log_tail, "maxBytes", "enginePid");
}

}  // namespace kestrun_lib::commands
