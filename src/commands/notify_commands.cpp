/*
 * Binds the notification commands and teaches the argument decoder to read notification buttons.
 * The codec specialisation has to stand before the binding of notify_native, whose parameter list
 * makes use of it.
 */
#include "src/commands/modules.hpp"
#include "src/notify/banner.hpp"
#include "src/notify/centre.hpp"

namespace kestrun::commands {

// Buttons of a desktop notification: an array of [label, key] pairs.
template <>
struct ValueCodec<std::vector<notify::Button>> {
  // The first bad entry fails the whole list, while an empty array gives no buttons. For example,
  // [["Open"]] holds a pair of size 1 and yields "invalid length 1, expected a tuple of size 2".
  static Result<std::vector<notify::Button>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_array()) return fail(invalid_type_detail(v, "a sequence"));
    std::vector<notify::Button> buttons;
    for (const auto& pair : v) {
      if (!pair.is_array()) return fail(invalid_type_detail(pair, "a tuple of size 2"));
      if (pair.size() != 2)
        return fail("invalid length " + std::to_string(pair.size()) +
                    ", expected a tuple of size 2");
      // Checked before the reads below, since get<std::string>() throws on other JSON types.
      for (const auto& text : pair)
        if (!text.is_string()) return fail(invalid_type_detail(text, "a string"));
      buttons.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    return buttons;
  }
};

void wire_notify_commands(Wiring& w) {
  w.bind("notify_caps", &notify::notify_caps);

  w.bind("notify_push", &notify::notify_push, "item", "theme", "monitor");
  w.bind("notify_list",
         [](notify::NotifyState& state) { return JsonText{notify::notify_list(state)}; });
  w.bind("notify_open", &notify::notify_open, "id");
  w.bind("notify_action", &notify::notify_action, "id", "action");
  w.bind("notify_command", &notify::notify_command, "command");
  w.bind("notify_feedback", &notify::notify_feedback, "payload");
  w.bind("notify_layout", &notify::notify_layout, "height");
  w.bind("notify_focus", &notify::notify_focus, "focus");
  // The state parameter has no name in the list because it does not come from the call's
  // arguments. Buttons left out become an empty list.
  w.bind(
      "notify_native",
      [](notify::NotifyState& state, nlohmann::json item, std::string title, std::string body,
         std::optional<std::vector<notify::Button>> buttons) {
        return notify::notify_native(state, item, title, body,
                                     buttons.value_or(std::vector<notify::Button>{}));
      },
      "item", "title", "body", "buttons");
  w.bind("notify_dismiss", &notify::notify_dismiss, "id");
}

}  // namespace kestrun::commands
