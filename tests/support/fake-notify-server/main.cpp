// fake-notify-server: owns org.freedesktop.Notifications on the session bus
// (a private one from dbus-run-session) for the desktop-notification tests.
//
// It records every Notify and CloseNotification call with its arguments as
// sent, answers Notify with ids 1, 2, 3, ... and, on the control interface
// dev.kestrun.test.FakeNotifications at the same path:
//   Recorded() -> a(sv)       the calls so far: method name, parameters
//   Reset()                   forgets the calls; back to answering normally
//   SetMode(s)                "answer", "silent" (never replies to Notify) or
//                             "wrong-reply" (answers Notify with a string)
//   Emit(s name, v params)    emits the signal `name` of
//                             org.freedesktop.Notifications with `params`
// Prints "ready" on standard output once it owns the name.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="dev.kestrun.test.FakeNotifications">
    <method name="Recorded"><arg type="a(sv)" direction="out"/></method>
    <method name="Reset"/>
    <method name="SetMode"><arg type="s" direction="in"/></method>
    <method name="Emit"><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
  </interface>
</node>)xml";

struct Server {
  GDBusNodeInfo* node = nullptr;
  std::vector<GVariant*> recorded;                 // (sv)
  std::vector<GDBusMethodInvocation*> unanswered;  // held while silent
  std::string mode = "answer";
  guint32 next_id = 1;
};

Server server;

void reset() {
  for (GVariant* v : server.recorded) g_variant_unref(v);
  server.recorded.clear();
  for (auto* invocation : server.unanswered)
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "reset");
  server.unanswered.clear();
  server.mode = "answer";
}

void on_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (std::string(iface) == "org.freedesktop.Notifications") {
    if (m == "Notify" || m == "CloseNotification")
      server.recorded.push_back(g_variant_ref_sink(g_variant_new("(sv)", method, params)));
    if (m == "Notify") {
      if (server.mode == "silent") {
        server.unanswered.push_back(invocation);
      } else if (server.mode == "wrong-reply") {
        // Past the reply check against the declared "(u)", as a broken service would.
        GDBusMessage* reply =
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        g_dbus_message_set_body(reply, g_variant_new("(s)", "no"));
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(invocation);
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", server.next_id++));
      }
    } else if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake-notify-server", "kestrun", "1", "1.2"));
    }
    return;
  }
  if (m == "Recorded") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sv)"));
    for (GVariant* v : server.recorded) g_variant_builder_add_value(&b, v);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sv))", &b));
  } else if (m == "Reset") {
    reset();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "SetMode") {
    const gchar* mode = nullptr;
    g_variant_get(params, "(&s)", &mode);
    server.mode = mode;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Emit") {
    const gchar* name = nullptr;
    GVariant* args = nullptr;
    g_variant_get(params, "(&sv)", &name, &args);
    GError* error = nullptr;
    g_dbus_connection_emit_signal(connection, nullptr, path, "org.freedesktop.Notifications", name,
                                  args, &error);
    g_variant_unref(args);
    // The signal leaves before the reply, so a caller that waits for the reply
    // knows the signal is on its way.
    if (error) {
      g_dbus_method_invocation_return_gerror(invocation, error);
      g_error_free(error);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
}

const GDBusInterfaceVTable kVTable = {&on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  for (int i = 0; server.node->interfaces[i]; ++i) {
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                           server.node->interfaces[i], &kVTable, nullptr, nullptr,
                                           &error)) {
      std::fprintf(stderr, "fake-notify-server: %s\n", error->message);
      std::exit(1);
    }
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fprintf(stderr, "fake-notify-server: could not own org.freedesktop.Notifications\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  std::exit(1);
}

}  // namespace

int main() {
  server.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 &on_bus, &on_name, &on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
