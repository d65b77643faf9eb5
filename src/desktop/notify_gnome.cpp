/*
 * Sends notifications over D-Bus and routes the service's signals back to the application. A
 * successful send stores the item under the id the service returned; a later action signal takes
 * that item out of the table and turns it into an event, while a close signal just drops it. The
 * owner watch started by subscribe supplies the name that signals are checked against, so none are
 * accepted before it has reported an owner. Table and owner state have separate mutexes, and table
 * locks are released before bus calls, events and window work.
 */
#include "src/desktop/notify_gnome.hpp"

#include <gio/gio.h>

#include <atomic>
#include <optional>

#include "core/json/json_text.hpp"
#include "src/notify/state.hpp"

namespace kestrun::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Kestrun";
constexpr const char* kAppId = "dev.kestrun.desktop";

// Null until a connection succeeds; after that it holds the one reference that every caller
// borrows.
std::atomic<GDBusConnection*> stored_bus{nullptr};

std::string error_message(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// GVariant strings must be UTF-8; anything else is replaced, not refused.
std::string utf8(const std::string& text) {
  // A NUL byte inside the counted length fails this check too, so such text takes the replacement
  // path.
  if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Only the JSON value true counts.
bool is_sticky(const nlohmann::json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("sticky");
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// What the signal subscription and the owner watch keep.
struct Subscriber {
  // This shared pointer keeps the service object alive for as long as GIO may still call back with
  // the subscriber.
  std::shared_ptr<GnomeNotifications> service;
  SignalTarget target;
};

}  // namespace

// Callbacks for the name watch. They store the owner's unique bus name, which is what signals
// carry as sender, and clear it when the owner disappears, so from_service then rejects
// everything.
struct OwnerWatch {
  static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto& service = *static_cast<Subscriber*>(data)->service;
    std::lock_guard lock(service.owner_mu_);
    service.owner_ = owner ? owner : "";
  }
  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& service = *static_cast<Subscriber*>(data)->service;
    std::lock_guard lock(service.owner_mu_);
    service.owner_.clear();
  }
};

Result<GDBusConnection*> session_bus() {
  if (GDBusConnection* bus = stored_bus.load()) return bus;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error_message(error);
    g_clear_error(&error);
    return fail("sem barramento da sessão: " + text);
  }
  GDBusConnection* expected = nullptr;
  // Threads can connect at the same time without a lock. The first to swap out the null wins; for
  // the others the failed exchange loads the winner's pointer into expected, which is what they
  // return.
  if (!stored_bus.compare_exchange_strong(expected, bus)) {
    g_object_unref(bus);  // another thread stored its connection first
    return expected;
  }
  return bus;
}

// Blocks the calling thread until the reply, an error or the timeout. Floating parameters are
// consumed by the call, so callers must not unref them afterwards.
GVariant* call_notifications(GDBusConnection* bus, const char* method, GVariant* parameters,
                             const GVariantType* reply_type, int timeout_ms, GError** error) {
  return g_dbus_connection_call_sync(bus, kService, kPath, kService, method, parameters, reply_type,
                                     G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

std::vector<uint32_t> NotifyTables::ids_for(std::string_view text) const {
  std::vector<uint32_t> ids;
  for (const auto& [id, item] : items_by_id)
    if (notify::item_matches(item, text)) ids.push_back(id);
  return ids;
}

// Works in a single pass, so the ampersands it inserts are not escaped again: "a<b & c" becomes
// "a&lt;b &amp; c".
std::string escape_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

GnomeNotifications::GnomeNotifications(BusSource bus, int timeout_ms)
    : bus_(std::move(bus)), timeout_ms_(timeout_ms) {}

Result<void> GnomeNotifications::send(const nlohmann::json& item, const std::string& title,
                                      const std::string& body, const std::vector<Button>& buttons) {
  // Zero asks the service for a new notification. When the item's key matches tracked ones, the
  // lowest matching id is passed instead and that notification is replaced.
  uint32_t replaced = 0;
  if (item.is_object() && item.contains("key") && item["key"].is_string()) {
    std::lock_guard lock(tables_.mu);
    auto ids = tables_.ids_for(item["key"].get_ref<const std::string&>());
    if (!ids.empty()) replaced = ids.front();
  }
  const bool sticky = is_sticky(item);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The array alternates action key and label. "default" is the key reported for a click on the
  // notification itself, and on_signal treats it like "open".
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Abrir");
  for (const auto& button : buttons) {
    g_variant_builder_add(&actions, "s", utf8(button.key).c_str());
    g_variant_builder_add(&actions, "s", utf8(button.label).c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
  // Sticky items get critical urgency and an expiry of 0, meaning they do not time out; others get
  // normal urgency and -1, which leaves the time to the service.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(sticky ? 2 : 1));
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", kAppName, replaced, kAppId, utf8(title).c_str(),
                    utf8(escape_body(body)).c_str(), &actions, &hints, sticky ? 0 : -1);

  auto bus = bus_();
  if (!bus) {
    // The tuple is still floating because no call consumed it; sinking and then unreferencing it
    // frees it along with the built arrays.
    g_variant_unref(g_variant_ref_sink(parameters));
    return fail(bus.error());
  }
  GError* error = nullptr;
  GVariant* reply = call_notifications(*bus, "Notify", parameters, nullptr, timeout_ms_, &error);
  if (!reply) {
    std::string text = error_message(error);
    g_clear_error(&error);
    return fail("notificação do sistema falhou: " + text);
  }
  // The call accepted any reply type, so the shape is checked here before the id is read.
  std::optional<uint32_t> new_id;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(reply) >= 1) {
    GVariant* first = g_variant_get_child_value(reply, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) new_id = g_variant_get_uint32(first);
    g_variant_unref(first);
  }
  g_variant_unref(reply);
  if (!new_id) return fail("resposta inesperada do servidor de notificações");

  std::lock_guard lock(tables_.mu);
  // If id 7 was to be replaced and the service answers 9, the entry for 7 goes and the item is
  // kept under 9. If it answers 7, the assignment below overwrites the old item.
  if (replaced != 0 && replaced != *new_id) tables_.items_by_id.erase(replaced);
  tables_.items_by_id[*new_id] = item;
  return Ok{};
}

void GnomeNotifications::close_matching(const std::string& text) {
  std::vector<uint32_t> ids;
  {
    // The ids are copied out so that the lock is not held during the blocking calls below.
    std::lock_guard lock(tables_.mu);
    ids = tables_.ids_for(text);
  }
  if (ids.empty()) return;
  auto bus = bus_();
  if (!bus) return;  // the ids stay tracked; the service may still report them
  for (uint32_t id : ids) {
    // Close errors are ignored, and the id is forgotten even without a reply. Each call may wait
    // for the full timeout, so several ids can add up.
    GVariant* reply = call_notifications(*bus, "CloseNotification", g_variant_new("(u)", id),
                                         nullptr, timeout_ms_, nullptr);
    if (reply) g_variant_unref(reply);
    forget_notification(id);
  }
}

void GnomeNotifications::forget_notification(uint32_t id) {
  std::lock_guard lock(tables_.mu);
  // Erasing an absent id does nothing, so the close signal that follows our own CloseNotification
  // is harmless here.
  tables_.items_by_id.erase(id);
  tables_.tokens_by_id.erase(id);
}

void GnomeNotifications::subscribe(GDBusConnection* bus, SignalTarget target) {
  // The object must already be owned by a shared_ptr, or shared_from_this throws. The watch and
  // the subscription each get their own Subscriber because each deletes its own through its
  // destroy callback.
  auto* watcher = new Subscriber{shared_from_this(), target};
  g_bus_watch_name_on_connection(bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &OwnerWatch::appeared, &OwnerWatch::vanished, watcher,
                                 [](gpointer p) { delete static_cast<Subscriber*>(p); });
  auto* subscriber = new Subscriber{shared_from_this(), std::move(target)};
  // The sender filter is null, so matching signals from any bus client arrive; from_service does
  // the filtering.
  g_dbus_connection_signal_subscribe(bus, nullptr, kService, nullptr, kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_notification_signal, subscriber,
                                     [](gpointer p) { delete static_cast<Subscriber*>(p); });
}

bool GnomeNotifications::from_service(const char* sender) {
  std::lock_guard lock(owner_mu_);
  // An empty owner matches nobody, so signals are dropped while the service's owner is unknown.
  return sender && !owner_.empty() && owner_ == sender;
}

void GnomeNotifications::on_signal(const char* sender, const char* signal_name,
                                   GVariant* parameters, const SignalTarget& target) {
  if (!signal_name || !parameters || !from_service(sender)) return;
  const std::string_view name = signal_name;
  if (name == "NotificationClosed") {
    // g_variant_get needs the exact format, so a differently shaped signal is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    forget_notification(id);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(parameters) != 2)
    return;
  GVariant* id_value = g_variant_get_child_value(parameters, 0);
  GVariant* text_value = g_variant_get_child_value(parameters, 1);
  const bool shaped = g_variant_is_of_type(id_value, G_VARIANT_TYPE_UINT32) &&
                      (g_variant_is_of_type(text_value, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(text_value, G_VARIANT_TYPE_OBJECT_PATH) ||
                       g_variant_is_of_type(text_value, G_VARIANT_TYPE_SIGNATURE));
  const uint32_t id = shaped ? g_variant_get_uint32(id_value) : 0;
  // The text is copied because the pointer belongs to text_value, which is released just below.
  const std::string text = shaped ? g_variant_get_string(text_value, nullptr) : "";
  g_variant_unref(id_value);
  g_variant_unref(text_value);
  if (!shaped) return;

  nlohmann::json item;
  std::optional<std::string> token;
  {
    std::lock_guard lock(tables_.mu);
    if (name == "ActivationToken") {
      // The token waits here until an ActionInvoked for the same id picks it up; one that arrives
      // after the action is not used for that click.
      tables_.tokens_by_id[id] = text;
      return;
    }
    if (name != "ActionInvoked") return;
    auto found = tables_.items_by_id.find(id);
    if (found == tables_.items_by_id.end()) return;
    // Moving the item out makes a click count once: a second ActionInvoked for the same id finds
    // no entry and returns. It also lets the events below be sent without the lock.
    item = std::move(found->second);
    tables_.items_by_id.erase(found);
    if (auto t = tables_.tokens_by_id.find(id); t != tables_.tokens_by_id.end()) {
      token = std::move(t->second);
      tables_.tokens_by_id.erase(t);
    }
  }
  if (text == "open" || text == "default") {
    if (target.events) (void)target.events->emit_to("main", "notify-open", json_text(item));
    if (target.windows) {
      // The token has to be set before the focus request, since it is what lets the window system
      // tie that request to the user's click.
      if (token) target.windows->set_main_startup_id(*token);
      target.windows->focus_main_window();
    }
  } else if (target.events) {
    (void)target.events->emit_to(
        "main", "notify-action",
        "{\"action\":" + json_text(text) + ",\"item\":" + json_text(item) + "}");
  }
}

void on_notification_signal(GDBusConnection*, const char* sender, const char*, const char*,
                            const char* signal_name, GVariant* parameters, void* data) {
  // The subscriber is only borrowed here; GIO's destroy callback deletes it.
  auto* subscriber = static_cast<Subscriber*>(data);
  subscriber->service->on_signal(sender, signal_name, parameters, subscriber->target);
}

}  // namespace kestrun::desktop
