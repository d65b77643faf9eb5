// Desktop notifications against a stand-in notification service on a private
// session bus: what reaches the service, the replacement and closing of our
// notifications, and which signals may act on them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/desktop/notify_gnome.hpp"
#include "src/notify/centre.hpp"
#include "support/notify_fakes.hpp"

namespace notify = kestrun::notify;
using nlohmann::json;

namespace {

// The test service answers its control calls on the same bus name and object path as the real
// interface. `kService` is also the interface name when signals are emitted.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kControl = "dev.kestrun.test.FakeNotifications";

// Runs the main context's pending work until `done` holds (10 s at most).
template <class F>
bool pump_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking, so the deadline is still checked when no event
    // arrives.
    g_main_context_iteration(nullptr, FALSE);
    // Sleeping 1 ms when nothing is ready keeps the wait from spinning a core.
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

// Runs only what is ready now and returns at once otherwise. It does not wait for a message still
// on its way, so tests first pump until a known signal has arrived.
void pump_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// The check is EXPECT because ASSERT needs a void function; a failure is recorded and callers get
// null.
GDBusConnection* bus() {
  auto b = kestrun::desktop::session_bus();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
  return b ? *b : nullptr;
}

// Blocks for at most 5 s. `params` may be a floating variant, which the call consumes. A failed
// ASSERT leaves only this function, so the calling test goes on with the failure recorded.
void control(GDBusConnection* connection, const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, kService, kPath, kControl, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(reply) << method << ": " << (error ? error->message : "?");
  g_variant_unref(reply);
}

// A signal of the service, sent by the service itself.
void emit(const char* name, GVariant* params, GDBusConnection* through = nullptr) {
  // The service sends the signal whichever connection carries the request. `through` only decides
  // which connection's earlier messages the request is queued behind.
  control(through ? through : bus(), "Emit", g_variant_new("(sv)", name, params));
}

// A Notify call as the service received it.
struct Notified {
  std::string type, app, icon, summary, body;
  uint32_t replaces = 0;
  std::vector<std::string> actions;
  std::string desktop_entry;
  // The starting values of `urgency` and `timeout` are ones no test expects, so a field that was
  // never filled in shows up as a mismatch.
  int urgency = -1;
  int32_t timeout = 99;
};

// Each list keeps the order of its own calls, but the order between a Notify and a
// CloseNotification is lost.
struct Recorded {
  std::vector<Notified> notified;
  std::vector<uint32_t> closed;
};

// Asks the service for its calls as (method, parameters) pairs and sorts them into the two lists.
// A failed call is recorded as a test failure and gives empty lists.
Recorded recorded() {
  Recorded out;
  GVariant* reply = g_dbus_connection_call_sync(bus(), kService, kPath, kControl, "Recorded",
                                                nullptr, G_VARIANT_TYPE("(a(sv))"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  EXPECT_TRUE(reply);
  if (!reply) return out;
  GVariantIter* calls = nullptr;
  g_variant_get(reply, "(a(sv))", &calls);
  const gchar* method = nullptr;
  GVariant* params = nullptr;
  // g_variant_iter_loop releases `params` before each next step and at the end, so the body must
  // not unref it. `continue` is fine, but a `break` would leak the current value. `method` is
  // borrowed.
  while (g_variant_iter_loop(calls, "(&sv)", &method, &params)) {
    if (std::string(method) == "CloseNotification") {
      out.closed.push_back(g_variant_get_uint32(g_variant_get_child_value(params, 0)));
      continue;
    }
    Notified n;
    n.type = g_variant_get_type_string(params);
    // The signature is checked before unpacking, since g_variant_get needs a matching format. A
    // call of another shape is still added with only its type, so the counts hold and a test can
    // show what came instead.
    if (n.type != "(susssasa{sv}i)") {
      out.notified.push_back(n);
      continue;
    }
    const gchar *app, *icon, *summary, *body;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The `&s` strings point into `params` and die with it at the next loop step, hence the copies
    // below. `actions` and `hints` are owned here and must be released.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &summary, &body,
                  &actions, &hints, &n.timeout);
    n.app = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) n.actions.push_back(action);
    g_variant_iter_free(actions);
    if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
      n.desktop_entry = g_variant_get_string(entry, nullptr);
      g_variant_unref(entry);
    }
    // The lookup gives null for a missing hint and also for one of another type. An urgency sent
    // as an int32 would therefore leave -1 and fail the test.
    if (GVariant* urgency = g_variant_lookup_value(hints, "urgency", G_VARIANT_TYPE_BYTE)) {
      n.urgency = g_variant_get_byte(urgency);
      g_variant_unref(urgency);
    }
    g_variant_unref(hints);
    out.notified.push_back(n);
  }
  g_variant_iter_free(calls);
  g_variant_unref(reply);
  return out;
}

// One service process serves the whole suite, while GoogleTest builds a new fixture object per
// test, so the sinks, state and tables start afresh. SetUp returns only once signals from the
// service are being accepted.
class NotifyDbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GError* error = nullptr;
    server_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, FAKE_NOTIFY_SERVER, nullptr);
    ASSERT_TRUE(server_) << (error ? error->message : "?");
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(server_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    // The blocking read holds the suite back until the service says it is ready; a call made
    // earlier could find no owner for the name.
    ASSERT_STREQ(line, "ready");
    g_free(line);
    // Dropping the stream also closes the pipe beneath it, so nothing the service prints later has
    // a reader.
    g_object_unref(out);
  }
  static void TearDownTestSuite() {
    // Tear-down also runs after a failed start, when there is no process to stop.
    if (!server_) return;
    g_subprocess_force_exit(server_);
    // Waiting after the kill makes sure the process has ended before the suite does.
    g_subprocess_wait(server_, nullptr, nullptr);
    g_clear_object(&server_);
  }

  void SetUp() override {
    // The service outlives each test, so it is reset first; the tests count recorded calls from
    // zero.
    control(bus(), "Reset", nullptr);
    service = std::make_shared<kestrun::desktop::GnomeNotifications>();
    service->subscribe(bus(), {events, windows});
    state->attach({windows, service});
    // The owner of the service's name is learnt asynchronously; until then
    // every signal is ignored. A token for an id nobody uses shows it is known.
    ASSERT_TRUE(pump_until([&] {
      // The probe is sent again on every round because one that arrives before the owner is known
      // is dropped, not kept for later.
      emit("ActivationToken", g_variant_new("(us)", 4000000000u, "probe"));
      pump_pending();
      std::lock_guard lock(service->tables().mu);
      return service->tables().tokens_by_id.count(4000000000u) > 0;
    }));
    windows->clear();
  }

  // Calls the service directly, without going through `state`. Returning the error as text lets
  // one EXPECT_EQ check success and print the reason for a failure.
  std::string send(json item, std::string title = "Título", std::string body = "corpo",
                   std::vector<notify::Button> buttons = {}) {
    auto r = service->send(item, title, body, buttons);
    return r ? "ok" : r.error();
  }
  // The id the service gave the last Notify, as the tables know it.
  uint32_t tracked_id(const std::string& text) {
    std::lock_guard lock(service->tables().mu);
    // `ids_for` matches an item's id or its key, so `text` must fit exactly one tracked
    // notification. With none, the check fails and 0 is returned.
    auto ids = service->tables().ids_for(text);
    EXPECT_EQ(ids.size(), 1u) << text;
    return ids.empty() ? 0 : ids.front();
  }
  bool tracked(uint32_t id) {
    std::lock_guard lock(service->tables().mu);
    return service->tables().items_by_id.count(id) > 0;
  }

  static inline GSubprocess* server_ = nullptr;
  std::shared_ptr<kestrun_test::RecordingSink> events =
      std::make_shared<kestrun_test::RecordingSink>();
  std::shared_ptr<kestrun_test::FakeWindows> windows =
      std::make_shared<kestrun_test::FakeWindows>();
  std::shared_ptr<notify::NotifyState> state = std::make_shared<notify::NotifyState>();
  std::shared_ptr<kestrun::desktop::GnomeNotifications> service;
};

TEST_F(NotifyDbus, NotifyCarriesTheItemAsTheServiceExpects) {
  ASSERT_EQ(send({{"id", "a"}}, "<b>Título & mais</b>", "<a & b>"), "ok");
  ASSERT_EQ(send({{"id", "b"}}, "t", "já &lt; escapado"), "ok");
  auto r = recorded();
  ASSERT_EQ(r.notified.size(), 2u);
  const Notified& n = r.notified[0];
  EXPECT_EQ(n.type, "(susssasa{sv}i)");
  EXPECT_EQ(n.app, "Kestrun");
  EXPECT_EQ(n.icon, "dev.kestrun.desktop");
  EXPECT_EQ(n.desktop_entry, "dev.kestrun.desktop");
  EXPECT_EQ(n.replaces, 0u);
  EXPECT_EQ(n.summary, "<b>Título & mais</b>");  // never escaped
  EXPECT_EQ(n.body, "&lt;a &amp; b&gt;");
  // Escaping does not look for existing entities: the `&` of `&lt;` becomes `&amp;`, which gives
  // `&amp;lt;`.
  EXPECT_EQ(r.notified[1].body, "já &amp;lt; escapado");
}

TEST_F(NotifyDbus, ActionsStartWithTheDefaultThenKeyAndLabel) {
  ASSERT_EQ(send({{"id", "a"}}, "t", "b", {{"L", "k"}, {"Negar", "deny"}}), "ok");
  ASSERT_EQ(send({{"id", "b"}}), "ok");
  auto r = recorded();
  ASSERT_EQ(r.notified.size(), 2u);
  // A button is given label first, {"L", "k"}, but goes out key first, "k", "L". The default pair
  // is there even without buttons, as the second item shows.
  EXPECT_EQ(r.notified[0].actions,
            (std::vector<std::string>{"default", "Abrir", "k", "L", "deny", "Negar"}));
  EXPECT_EQ(r.notified[1].actions, (std::vector<std::string>{"default", "Abrir"}));
}

TEST_F(NotifyDbus, OnlyBooleanTrueStickyIsUrgentAndNeverExpires) {
  struct Case {
    json sticky;
    int urgency;
    int32_t timeout;
  };
  const Case cases[] = {{true, 2, 0}, {false, 1, -1}, {"true", 1, -1}, {nullptr, 1, -1}};
  for (const auto& k : cases) {
    json item = {{"id", "a"}};
    // The nullptr case leaves the field out, so it tests a missing `sticky` and not a JSON null.
    if (!k.sticky.is_null()) item["sticky"] = k.sticky;
    ASSERT_EQ(send(item), "ok");
  }
  auto r = recorded();
  ASSERT_EQ(r.notified.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.notified[i].urgency, cases[i].urgency) << cases[i].sticky;
    EXPECT_EQ(r.notified[i].timeout, cases[i].timeout) << cases[i].sticky;
  }
}

TEST_F(NotifyDbus, ASharedKeyReplacesTheEarlierNotification) {
  ASSERT_EQ(send({{"id", "a"}, {"key", "k"}}), "ok");
  // The id is read before the second send, because the replacement removes `a` from the tables.
  const uint32_t first = tracked_id("a");
  ASSERT_EQ(send({{"id", "b"}, {"key", "k"}}), "ok");
  const uint32_t second = tracked_id("b");
  // Items without `key` never replace anything, even with the same id.
  ASSERT_EQ(send({{"id", "c"}}), "ok");
  ASSERT_EQ(send({{"id", "c"}}), "ok");
  auto r = recorded();
  ASSERT_EQ(r.notified.size(), 4u);
  EXPECT_EQ(r.notified[1].replaces, first);
  EXPECT_EQ(r.notified[2].replaces, 0u);
  EXPECT_EQ(r.notified[3].replaces, 0u);
  // The service gives a new id even to a replacement, so the old entry has to be removed; it would
  // not simply be overwritten.
  EXPECT_NE(first, second);
  EXPECT_FALSE(tracked(first));
  EXPECT_TRUE(tracked(second));
}

TEST_F(NotifyDbus, DismissClosesTheDesktopOnesAndRemovesTheInAppOnes) {
  ASSERT_TRUE(notify::notify_push(*state, *events, {{"id", "a"}, {"key", "k"}}, nullptr, {}));
  ASSERT_TRUE(notify::notify_push(*state, *events, {{"id", "other"}}, nullptr, {}));
  ASSERT_EQ(send({{"id", "x"}, {"key", "k"}}), "ok");
  const uint32_t by_key = tracked_id("x");
  ASSERT_EQ(send({{"id", "k"}}), "ok");
  uint32_t by_id = 0;
  {
    std::lock_guard lock(service->tables().mu);
    auto ids = service->tables().ids_for("k");
    ASSERT_EQ(ids.size(), 2u);
    // The order of `ids_for` is not relied on: the id that is not `by_key` belongs to the item
    // whose own id is "k".
    by_id = ids[0] == by_key ? ids[1] : ids[0];
  }
  ASSERT_EQ(send({{"id", "y"}}), "ok");
  // The two pushes may have sent events of their own; clearing them leaves only those of the
  // dismissal to count.
  events->clear();

  notify::notify_dismiss(*state, *events, "k");

  auto r = recorded();
  std::sort(r.closed.begin(), r.closed.end());
  // The sorted list matches because `x` was sent before `k` and the service numbers its
  // notifications upwards, so by_key < by_id.
  EXPECT_EQ(r.closed, (std::vector<uint32_t>{by_key, by_id}));
  EXPECT_FALSE(tracked(by_key));
  EXPECT_FALSE(tracked(by_id));
  EXPECT_EQ(tracked_id("y") != 0, true);
  EXPECT_EQ(notify::notify_list(*state), R"({"items":[{"id":"other"}],"theme":null})");
  EXPECT_EQ(events->named("notify-changed").size(), 1u);
}

TEST_F(NotifyDbus, ActionInvokedOpensOrActsOnce) {
  struct Case {
    const char* action;
    bool token;
    const char* event;
    std::vector<std::string> windows;
  };
  // "default" and "open" both open the item and focus the main window; another key is passed on as
  // an action and touches no window. A token, when one came, is applied before the focus.
  const Case cases[] = {
      {"default", true, "notify-open", {"startup-id tok-1", "focus main"}},
      {"open", false, "notify-open", {"focus main"}},
      {"approve", false, "notify-action", {}},
  };
  for (const auto& k : cases) {
    events->clear();
    windows->clear();
    const json item = {{"id", std::string("item-") + k.action}, {"tool", "bash"}};
    ASSERT_EQ(send(item), "ok");
    const uint32_t id = tracked_id(item["id"].get<std::string>());
    // The token has to come before the click, which uses up the notification's entry.
    if (k.token) emit("ActivationToken", g_variant_new("(us)", id, "tok-1"));
    emit("ActionInvoked", g_variant_new("(us)", id, k.action));
    ASSERT_TRUE(pump_until([&] { return !events->events().empty(); })) << k.action;
    // A second click on the same notification does nothing: the service's
    // own later signal (a sentinel) arrives after it.
    emit("ActionInvoked", g_variant_new("(us)", id, k.action));
    ASSERT_EQ(send({{"id", "sentinel"}}), "ok");
    const uint32_t sentinel = tracked_id("sentinel");
    // The key "sentinel" is neither "default" nor "open", so it adds one event and no window call.
    // Acting on it also forgets it, which lets the next round find a single "sentinel" again.
    emit("ActionInvoked", g_variant_new("(us)", sentinel, "sentinel"));
    ASSERT_TRUE(pump_until([&] { return events->events().size() >= 2; }));
    pump_pending();

    auto sent = events->events();
    // One event is from the first click and one from the sentinel; a third would mean the repeated
    // click had acted.
    ASSERT_EQ(sent.size(), 2u) << k.action;
    EXPECT_EQ(sent[0].window, "main");
    EXPECT_EQ(sent[0].event, k.event) << k.action;
    if (std::string(k.event) == "notify-open") {
      EXPECT_EQ(json::parse(sent[0].payload), item);
    } else {
      EXPECT_EQ(sent[0].payload,
                R"({"action":"approve","item":{"id":"item-approve","tool":"bash"}})");
    }
    EXPECT_EQ(sent[1].event, "notify-action");  // the sentinel
    EXPECT_EQ(windows->calls(), k.windows) << k.action;
    EXPECT_FALSE(tracked(id));
  }
}

TEST_F(NotifyDbus, SignalsFromAnotherConnectionAreIgnored) {
  ASSERT_EQ(send({{"id", "approve-me"}}), "ok");
  const uint32_t id = tracked_id("approve-me");
  ASSERT_EQ(send({{"id", "sentinel"}}), "ok");
  const uint32_t sentinel = tracked_id("sentinel");

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(address) << (error ? error->message : "?");
  // A connection of its own has a different unique name on the bus. The forged signals carry the
  // right path, interface and member, so only their sender tells them apart.
  GDBusConnection* forger = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_TRUE(forger) << (error ? error->message : "?");
  for (const char* name : {"ActivationToken", "ActionInvoked"}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        forger, nullptr, kPath, kService, name,
        g_variant_new("(us)", id, std::string(name) == "ActionInvoked" ? "approve" : "forged"),
        nullptr));
  }
  // Were this forged close accepted, the sentinel would be forgotten, its genuine click would
  // produce no event and the wait below would time out.
  ASSERT_TRUE(g_dbus_connection_emit_signal(forger, nullptr, kPath, kService, "NotificationClosed",
                                            g_variant_new("(uu)", sentinel, 2u), nullptr));
  // Through the forger's own connection, so the bus handles the forged signals first.
  emit("ActionInvoked", g_variant_new("(us)", sentinel, "sentinel"), forger);
  ASSERT_TRUE(pump_until([&] { return !events->events().empty(); }));
  pump_pending();

  auto sent = events->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].payload)["action"], "sentinel");
  EXPECT_TRUE(tracked(id));
  {
    std::lock_guard lock(service->tables().mu);
    EXPECT_EQ(service->tables().tokens_by_id.count(id), 0u);
  }
  g_dbus_connection_close_sync(forger, nullptr, nullptr);
  g_object_unref(forger);
}

TEST_F(NotifyDbus, ClosedNotificationsAndForeignIdsAreForgotten) {
  ASSERT_EQ(send({{"id", "a"}}), "ok");
  const uint32_t id = tracked_id("a");
  emit("ActivationToken", g_variant_new("(us)", 3999999999u, "foreign"));
  // The close comes before the click on the same id, so that click must find nothing to act on.
  emit("NotificationClosed", g_variant_new("(uu)", id, 1u));
  emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  emit("ActionInvoked", g_variant_new("(us)", 3999999998u, "default"));
  ASSERT_EQ(send({{"id", "sentinel"}}), "ok");
  emit("ActionInvoked", g_variant_new("(us)", tracked_id("sentinel"), "sentinel"));
  ASSERT_TRUE(pump_until([&] { return !events->events().empty(); }));
  pump_pending();
  EXPECT_EQ(events->events().size(), 1u);
  EXPECT_TRUE(windows->calls().empty());
  EXPECT_FALSE(tracked(id));
  // `tracked` locks the same mutex itself, so this lock is taken only after it has returned.
  std::lock_guard lock(service->tables().mu);
  EXPECT_EQ(service->tables().tokens_by_id.at(3999999999u), "foreign");  // kept until closed
}

TEST_F(NotifyDbus, ASilentServiceFailsAtTheTimeOut) {
  control(bus(), "SetMode", g_variant_new("(s)", "silent"));
  // A time-out of 200 instead of the default keeps the test short. This object is never
  // subscribed, as sending does not need signals.
  auto quick =
      std::make_shared<kestrun::desktop::GnomeNotifications>(&kestrun::desktop::session_bus, 200);
  auto r = quick->send({{"id", "a"}}, "t", "b", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("notificação do sistema falhou: ")) << r.error();
  // A failed send must leave no entry behind, since no id was ever received for it.
  EXPECT_TRUE(quick->tables().items_by_id.empty());
}

TEST_F(NotifyDbus, TheDefaultTimeOutIsThreeSeconds) {
  control(bus(), "SetMode", g_variant_new("(s)", "silent"));
  // The clock starts after SetMode, so that round trip is not counted. Only a lower bound is
  // checked, because a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  auto r = service->send({{"id", "a"}}, "t", "b", {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("notificação do sistema falhou: ")) << r.error();
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
}

TEST_F(NotifyDbus, AReplyWithoutAnIdIsUnexpected) {
  control(bus(), "SetMode", g_variant_new("(s)", "wrong-reply"));
  EXPECT_EQ(send({{"id", "a"}}), "resposta inesperada do servidor de notificações");
  EXPECT_TRUE(service->tables().items_by_id.empty());
}

// Run with DBUS_SESSION_BUS_ADDRESS naming no bus.
TEST(NotifyNoBus, CommandsSayThereIsNoSessionBus) {
  // A plain TEST is used since the fixture would start the service and need a working bus.
  auto b = kestrun::desktop::session_bus();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().starts_with("sem barramento da sessão: ")) << b.error();
  // Some reason must follow the prefix, whatever its wording.
  EXPECT_GT(b.error().size(), std::string("sem barramento da sessão: ").size());

  auto service = std::make_shared<kestrun::desktop::GnomeNotifications>();
  auto windows = std::make_shared<kestrun_test::FakeWindows>();
  auto state = std::make_shared<notify::NotifyState>();
  state->attach({windows, service});
  kestrun_test::RecordingSink events;
  auto sent = notify::notify_native(*state, {{"id", "a"}}, "t", "b", {});
  ASSERT_FALSE(sent.has_value());
  // The command passes the bus error on unchanged.
  EXPECT_EQ(sent.error().message, b.error());
  // Dismissing still removes the in-app items.
  ASSERT_TRUE(notify::notify_push(*state, events, {{"id", "a"}}, nullptr, {}));
  notify::notify_dismiss(*state, events, "a");
  EXPECT_EQ(notify::notify_list(*state), R"({"items":[],"theme":null})");
}

}  // namespace
