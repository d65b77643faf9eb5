// The single entry by which the web interface reaches native code: matches a
// call's name against the command table and answers it on this thread or
// hands it to a task on the runtime.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge/bridge.hpp"
#include "src/commands/context.hpp"
#include "src/commands/wiring.hpp"

namespace kestrun::commands {

// "Command {name} not found": the bridge's answer to an unknown name.
std::string not_found_message(std::string_view name);
// The one answer of every command whose body is not in this build yet.
std::string not_built_message(std::string_view name);

class Dispatcher {
 public:
  // No bodies bound: every command answers not_built_message() until bound
  // through wiring().
  explicit Dispatcher(std::shared_ptr<const CommandContext> ctx);
  // Every body built so far bound (wire_all_commands).
  static std::shared_ptr<Dispatcher> with_all_commands(std::shared_ptr<const CommandContext> ctx);

  Wiring& wiring() { return wiring_; }
  const CommandContext& context() const { return *ctx_; }

  // True when the name is one of the commands: the call has been taken (moved
  // from) and is answered already or will be by its task. False leaves the
  // call untouched for the bridge, which rejects it with not_found_message().
  // Holds no lock; callable from any thread once wiring is done.
  bool dispatch_command(kestrun::shell::Call& call) const;

 private:
  std::shared_ptr<const CommandContext> ctx_;
  Wiring wiring_;
};

// Binds every body built so far; one line per module (see modules.hpp).
void wire_all_commands(Wiring& w);

}  // namespace kestrun::commands
