/*
 * Keeps the list of in-app notifications and passes what happens to them between the "main" and
 * "notify" windows. A push adds an item, while open, action and dismiss take items out by id or
 * key; these changes send the whole list to "notify" under the state's lock, so the snapshots are
 * queued in the order of the changes. Desktop notifications bypass the list and go to the attached
 * service. Opening the window and calling the service happen outside the lock.
 */
#include "src/notify/centre.hpp"

#include "core/json/json_text.hpp"
#include "src/notify/banner.hpp"

namespace kestrun::notify {

namespace {

// Callers check with this before get_ref, which throws when the value is not a string.
template <class Json>
bool has_string(const Json& value, const char* field) {
  if (!value.is_object()) return false;
  auto it = value.find(field);
  return it != value.end() && it->is_string();
}

// Only the JSON value true counts.
bool is_sticky(const nlohmann::ordered_json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("sticky");
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// Drops the oldest item that is not sticky, or the oldest one when all are.
void drop_oldest(std::vector<nlohmann::ordered_json>& items) {
  // Items are stored oldest first, so the first hit from the front is the oldest that may go.
  auto it = std::find_if(items.begin(), items.end(),
                         [](const nlohmann::ordered_json& item) { return !is_sticky(item); });
  // Needs a non-empty list, since erasing begin() of an empty vector is undefined; the caller only
  // trims above kMaxItems.
  items.erase(it == items.end() ? items.begin() : it);
}

// {"<first>": ..., "item": ...}; both keys sort before "item".
template <class Json>
std::string pair_payload(std::string_view first, const Json& value,
                         const nlohmann::ordered_json& item) {
  // `first` is inserted without escaping, so it must be a plain key such as "action" or "command".
  return "{\"" + std::string(first) + "\":" + json_text(value) + ",\"item\":" + json_text(item) +
         "}";
}

// Removes the matching items and tells the banner window, even when nothing
// matched; returns the removed items.
std::vector<nlohmann::ordered_json> take_and_publish(NotifyState& state,
                                                     kestrun::shell::EventSink& events,
                                                     const std::string& id) {
  // Held across removal and sending, so no other change can slip its snapshot in between.
  std::lock_guard lock(state.mu);
  auto taken = take_matching(state.items, id);
  emit_notify_changed(events, state);
  return taken;
}

}  // namespace

CmdResult<void> notify_push(NotifyState& state, kestrun::shell::EventSink& events,
                            nlohmann::ordered_json item, nlohmann::ordered_json theme,
                            std::optional<std::string> monitor) {
  if (!has_string(item, "id")) return fail(CommandError("notificação sem id"));
  // Done before the lock because opening may block, and before any change, so a failure leaves the
  // list as it was.
  if (auto window = notify_window(state); !window) return fail(CommandError(window.error()));

  std::lock_guard lock(state.mu);
  if (has_string(item, "key")) {
    const std::string key = item["key"].get<std::string>();
    // A push with a known key replaces the stored item and moves it to the end: keys a, b followed
    // by a new a give b, a. Items without a key are not replaced, even when their ids are equal.
    std::erase_if(state.items, [&](const nlohmann::ordered_json& stored) {
      auto it = stored.is_object() ? stored.find("key") : stored.end();
      return it != stored.end() && it->is_string() && it->get_ref<const std::string&>() == key;
    });
  }
  // The new item is already in the list when trimming starts, so with 20 sticky items stored, a
  // new one that is not sticky is the one dropped.
  state.items.push_back(std::move(item));
  while (state.items.size() > kMaxItems) drop_oldest(state.items);
  state.theme = std::move(theme);
  // Without a monitor the mode goes back to "app"; the previous push's choice is not kept.
  state.monitor = monitor ? std::move(*monitor) : std::string("app");
  emit_notify_changed(events, state);
  return Ok{};
}

std::string notify_list(NotifyState& state) {
  std::lock_guard lock(state.mu);
  return notify_snapshot(state);
}

void notify_open(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id) {
  auto taken = take_and_publish(state, events, id);
  // All matching items are gone by now, but only the oldest is reported. With no match nothing is
  // sent to "main", yet it is still focused.
  if (!taken.empty()) (void)events.emit_to("main", "notify-open", json_text(taken.front()));
  focus_main_window(state);
}

void notify_action(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id,
                   const std::string& action) {
  // Works like notify_open, but leaves the main window's focus alone.
  auto taken = take_and_publish(state, events, id);
  if (!taken.empty())
    (void)events.emit_to("main", "notify-action",
                         pair_payload("action", nlohmann::json(action), taken.front()));
}

CmdResult<void> notify_command(NotifyState& state, kestrun::shell::EventSink& events,
                               const nlohmann::ordered_json& command) {
  if (!has_string(command, "id")) return fail(CommandError("comando sem id"));
  const auto& id = command["id"].get_ref<const std::string&>();
  std::optional<nlohmann::ordered_json> item;
  {
    std::lock_guard lock(state.mu);
    for (const auto& stored : state.items) {
      if (has_string(stored, "id") && stored["id"].get_ref<const std::string&>() == id) {
        // Copied so that the lock can be released before sending. The item stays in the list, and
        // only `id` is compared here, not `key`.
        item = stored;
        break;
      }
    }
  }
  if (!item) return fail(CommandError("notificação já fechada"));
  if (auto sent = events.emit_to("main", "notify-command", pair_payload("command", command, *item));
      !sent)
    return fail(CommandError(sent.error()));
  return Ok{};
}

CmdResult<void> notify_feedback(kestrun::shell::EventSink& events,
                                const nlohmann::ordered_json& payload) {
  // Goes to "notify", the opposite direction to notify_command, and needs no stored item.
  if (auto sent = events.emit_to("notify", "notify-feedback", json_text(payload)); !sent)
    return fail(CommandError(sent.error()));
  return Ok{};
}

CmdResult<void> notify_native(NotifyState& state, const nlohmann::json& item,
                              const std::string& title, const std::string& body,
                              const std::vector<Button>& buttons) {
  // Null unless start-up attached a service, hence the check.
  auto service = state.desktop().notifications;
  if (!service)
    return fail(CommandError("sem barramento da sessão: este processo não usa o barramento"));
  if (auto sent = service->send(item, title, body, buttons); !sent)
    return fail(CommandError(sent.error()));
  return Ok{};
}

void notify_dismiss(NotifyState& state, kestrun::shell::EventSink& events, const std::string& id) {
  {
    std::lock_guard lock(state.mu);
    // Unlike take_and_publish, this sends a snapshot only when something was removed. The desktop
    // service is asked to close its matches either way.
    if (!take_matching(state.items, id).empty()) emit_notify_changed(events, state);
  }
  // The centre's lock is released before the service's tables are touched.
  if (auto service = state.desktop().notifications) service->close_matching(id);
}

}  // namespace kestrun::notify
