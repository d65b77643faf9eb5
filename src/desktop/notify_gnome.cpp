#include "src/desktop/notify_gnome.hpp"

#include <gio/gio.h>

namespace kestrun_lib::notify {

Result<GDBusConnection*> session_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err && err->message ? err->message : "unknown error";
    g_clear_error(&err);
    return fail("sem barramento da sessão: " + text);
  }
  return bus;
}

void on_notification_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant*, void*) {
  // Clicks on desktop notifications reach the interface once notifications
  // are sent from here; until then no notification of ours can be clicked.
}

}  // namespace kestrun_lib::notify
