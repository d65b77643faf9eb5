// What every command may reach besides its arguments. The GTK application and
// the headless runner each build one and hand it to the dispatcher; tasks keep
// it alive through the shared pointer.
#pragma once

#include <memory>

#include "shell/bridge/bridge.hpp"
#include "shell/bridge/state_registry.hpp"

namespace kestrun::commands {

struct CommandContext {
  // The application's managed states (registered before the first call).
  std::shared_ptr<kestrun::shell::StateRegistry> states;
  // Events to the interface's windows. Never null: make_context() puts a
  // sink that drops everything in place of a missing one.
  std::shared_ptr<kestrun::shell::EventSink> events;
};

std::shared_ptr<const CommandContext> make_context(
    std::shared_ptr<kestrun::shell::StateRegistry> states,
    std::shared_ptr<kestrun::shell::EventSink> events);

// Registers the managed states that command bodies look up, each empty, in
// start-up order. Used by the application's start-up and by kestrun-invoke so
// both offer the same states.
void register_managed_states(kestrun::shell::StateRegistry& states);

}  // namespace kestrun::commands
