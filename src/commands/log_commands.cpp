#include "src/commands/log_commands.hpp"

#include "core/log/log.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/modules.hpp"

namespace kestrun::commands {

void wire_log_commands(Wiring& w) {
  // A body that throws is reported as a panic record in the log.
  runtime::set_panic_reporter([](std::string_view message, std::string_view location) {
    log::record_panic(message, location);
  });
  // The batch (raw body, size limit, UTF-8, trailing newline) is checked by the
  // argument decoder already.
  w.bind("log_append", [](LogBatch b) { return log::log_append(b.text); });
  w.bind("logs_dir", &log::logs_dir);
  w.bind("log_tail", &log::log_tail, "enginePid", "maxBytes");
}

}  // namespace kestrun::commands

namespace kestrun::commands {

CmdResult<void> log_append(const kestrun::shell::CallBody& body) {
  if (!body.is_raw()) return fail(CommandError("log_append espera corpo bruto"));
  return log::log_append(std::string_view(body.bytes()));
}

}  // namespace kestrun::commands
