/*
 * Builds the context that command bodies receive and fills the registry in which they look up
 * managed states. make_context() replaces a missing registry or event sink, so neither pointer in
 * the result is null. It registers no states itself: the caller runs register_managed_states() on
 * the registry.
 */
#include "src/commands/context.hpp"

#include "src/agent/processes.hpp"
#include "src/notify/state.hpp"
#include "src/remote/state.hpp"
#include "src/terminal/registry.hpp"
#include "src/workspace/folder_watches.hpp"

namespace kestrun::commands {

namespace {
// emit_to() reports success although nothing is delivered, so a body that checks the result
// carries on as usual.
struct DroppingEventSink final : kestrun::shell::EventSink {
  void emit(std::string_view, std::string) override {}
  kestrun::Result<void> emit_to(std::string_view, std::string_view, std::string) override {
    return kestrun::Ok{};
  }
};
}  // namespace

std::shared_ptr<const CommandContext> make_context(
    std::shared_ptr<kestrun::shell::StateRegistry> states,
    std::shared_ptr<kestrun::shell::EventSink> events) {
  auto ctx = std::make_shared<CommandContext>();
  // The substitute registry starts empty.
  ctx->states = states ? std::move(states) : std::make_shared<kestrun::shell::StateRegistry>();
  ctx->events = events ? std::move(events) : std::make_shared<DroppingEventSink>();
  return ctx;
}

void register_managed_states(kestrun::shell::StateRegistry& states) {
  // Registered in start-up order.
  states.manage(std::make_shared<agent::Registry>());
  states.manage(std::make_shared<terminal::PtyRegistry>());
  states.manage(std::make_shared<notify::NotifyState>());
  states.manage(std::make_shared<workspace::Watchers>());
  states.manage(std::make_shared<remote::Remote>());
}

}  // namespace kestrun::commands
