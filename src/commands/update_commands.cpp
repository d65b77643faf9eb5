#include "src/commands/modules.hpp"
#include "src/setup/update_flow.hpp"

namespace kestrun_lib::commands {

void wire_update_commands(Wiring& w) {
  w.bind("update_state", &setup::update_state);
  // The check waits for the network on the blocking pool, not on the task.
  w.bind(
      "update_check",
      [](setup::Updates& updates,
         kestrun_shell::EventSink& events) -> asio::awaitable<CmdResult<nlohmann::ordered_json>> {
        auto state = co_await runtime::run_blocking(
            [&updates, &events] { return setup::update_check(updates, events).to_json(); },
            "update_check");
        co_return state;
      });
  w.bind("update_download", &setup::update_download);
  w.bind("update_restart", &setup::update_restart);
}

}  // namespace kestrun_lib::commands
