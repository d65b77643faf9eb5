// Desktop notifications over the session bus: the connection, the calls to
// the desktop's notification service, the tables that tie the service's ids
// to the interface's items, and the handler of the service's signals, which
// turns a click on one of our notifications into "notify-open" or
// "notify-action" for the main window.
//
// Only the bus name's current owner is believed: any client of the session
// bus can send a signal that looks like the service's, and a button may
// approve a tool call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/notify/desktop_port.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GError GError;

namespace kestrun::desktop {

// The notification room's desktop ports, filled here.
using notify::Button;
using notify::DesktopNotifications;
using notify::NotifyWindows;

inline constexpr int kNotificationsTimeoutMs = 3000;

// The process's session-bus connection, made on the first call that succeeds
// and kept until exit (borrowed: never unref it), or
// "sem barramento da sessão: {error}". A failure is not remembered.
Result<GDBusConnection*> session_bus();

// One method call to org.freedesktop.Notifications; the reply (owned by the
// caller) or null with `error` set. A null `reply_type` accepts any reply.
GVariant* call_notifications(GDBusConnection* bus, const char* method, GVariant* parameters,
                             const GVariantType* reply_type, int timeout_ms, GError** error);

// The service's notification ids of our notifications, and the activation
// tokens the service sent. `mu` guards both and is taken alone: never during
// a bus call or while an event is sent.
struct NotifyTables {
  std::mutex mu;
  std::map<uint32_t, nlohmann::json> items_by_id;
  std::map<uint32_t, std::string> tokens_by_id;

  // The ids whose item matches `text` (id-or-key), in id order; call with
  // `mu` held.
  std::vector<uint32_t> ids_for(std::string_view text) const;
};

// Where clicks on our notifications go.
struct SignalTarget {
  std::shared_ptr<kestrun::shell::EventSink> events;
  std::shared_ptr<NotifyWindows> windows;
};

// The body as the service expects it: "&", "<" and ">" as entities.
std::string escape_body(std::string_view body);

class GnomeNotifications final : public DesktopNotifications,
                                 public std::enable_shared_from_this<GnomeNotifications> {
 public:
  using BusSource = std::function<Result<GDBusConnection*>()>;
  explicit GnomeNotifications(BusSource bus = &session_bus,
                              int timeout_ms = kNotificationsTimeoutMs);

  // notify_native: Notify, then the item is tracked under the new id.
  Result<void> send(const nlohmann::json& item, const std::string& title, const std::string& body,
                    const std::vector<Button>& buttons) override;
  // notify_dismiss's part: CloseNotification for every matching id.
  void close_matching(const std::string& text) override;
  void forget_notification(uint32_t id);

  // Watches who owns org.freedesktop.Notifications and subscribes to the
  // service's signals, both in the thread-default main context, where the
  // signals are then handled. Both live until the process ends.
  void subscribe(GDBusConnection* bus, SignalTarget target);

  // A signal of the service's interface; ignored unless `sender` is the
  // current owner of the service's name.
  void on_signal(const char* sender, const char* signal_name, GVariant* parameters,
                 const SignalTarget& target);

  NotifyTables& tables() { return tables_; }

 private:
  bool from_service(const char* sender);

  BusSource bus_;
  int timeout_ms_;
  NotifyTables tables_;
  std::mutex owner_mu_;  // guards owner_ only; taken alone
  std::string owner_;    // the service's unique name; empty while nobody owns it

  friend struct OwnerWatch;
};

// The signal callback handed to GIO; `data` is what subscribe() registered.
void on_notification_signal(GDBusConnection* connection, const char* sender,
                            const char* object_path, const char* interface_name,
                            const char* signal_name, GVariant* parameters, void* data);

}  // namespace kestrun::desktop
