// The notification centre's commands: the interface posts in-app items, the
// banner window's page and the main window tell each other what happened to
// them, and desktop notifications are handed to the desktop's service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/notify/state.hpp"

namespace kestrun::notify {

// Most items kept after a push.
inline constexpr std::size_t kMaxItems = 20;

CmdResult<void> notify_push(NotifyState& state, kestrun::shell::EventSink& events,
                            nlohmann::ordered_json item, nlohmann::ordered_json theme,
                            std::optional<std::string> monitor);
// The snapshot as JSON text.
std::string notify_list(NotifyState& state);
void notify_open(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id);
void notify_action(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id,
                   const std::string& action);
// The command goes on as it was sent, key order included.
CmdResult<void> notify_command(NotifyState& state, kestrun::shell::EventSink& events,
                               const nlohmann::ordered_json& command);
// The payload goes on as it was sent, key order included.
CmdResult<void> notify_feedback(kestrun::shell::EventSink& events,
                                const nlohmann::ordered_json& payload);

// Hands the item to the desktop's notification service.
CmdResult<void> notify_native(NotifyState& state, const nlohmann::json& item,
                              const std::string& title, const std::string& body,
                              const std::vector<Button>& buttons);
// Removes the matching in-app items and closes the matching desktop ones.
void notify_dismiss(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id);

}  // namespace kestrun::notify
