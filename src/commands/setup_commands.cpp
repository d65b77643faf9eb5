/*
 * Binds first-run setup, session copying, import and update commands. The import choice gets its
 * own codec, declared ahead of the binding of import_files that decodes with it.
 */
#include "src/commands/modules.hpp"
#include "src/setup/import_apply.hpp"
#include "src/setup/import_scan.hpp"
#include "src/setup/session_copy.hpp"
#include "src/setup/setup.hpp"
#include "src/setup/update_flow.hpp"

namespace kestrun::commands {

template <>
struct ValueCodec<setup::ImportFilesChoice> {
  // Delegates to the setup module, so the accepted shape of a choice is defined there and not
  // here.
  static Result<setup::ImportFilesChoice, std::string> decode(const nlohmann::json& v) {
    return setup::decode_import_choice(v);
  }
  // The same keys decode_import_choice_text refuses twice.
  static std::vector<std::string> once() { return {"chats", "mcps", "files"}; }
};

void wire_setup_commands(Wiring& w) {
  w.bind("setup_status", [] { return setup::setup_status(); });
  w.bind("setup_finish", &setup::setup_finish, "summary");
  w.bind("session_copy_to_area", &setup::session_copy_to_area, "path", "cwd");
  w.bind("session_copy_to_app", &setup::session_copy_to_app, "path");
  w.bind("import_scan", &setup::import_scan);
  w.bind("import_files", &setup::import_files, "choice");

  w.bind("update_state", &setup::update_state);
  // The check waits for the network on the blocking pool, not on the task.
  w.bind(
      "update_check",
      [](setup::Updates& updates,
         kestrun::shell::EventSink& events) -> asio::awaitable<CmdResult<nlohmann::ordered_json>> {
        // Capturing by reference holds because the coroutine stays suspended, with its frame
        // alive, until the blocking work ends. The conversion to JSON also runs on the pool, so
        // only the finished document comes back.
        auto state = co_await runtime::run_blocking(
            [&updates, &events] { return setup::update_check(updates, events).to_json(); },
            "update_check");
        co_return state;
      });
  w.bind("update_download", &setup::update_download);
  w.bind("update_restart", &setup::update_restart);
}

}  // namespace kestrun::commands
