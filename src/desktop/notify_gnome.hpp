// Desktop notifications over the session bus: the connection and the handler
// of the notification server's signals. Sending and the signal handling join
// this module later; start-up subscribes the handler.
#pragma once

#include <string>

#include "src/core/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace kestrun_lib::notify {

// The session bus (kept for the whole run; the caller owns one reference),
// or "sem barramento da sessão: {error}".
Result<GDBusConnection*> session_bus();

// Subscribed to every signal of org.freedesktop.Notifications; `data` is the
// subscriber's copy of the application handle.
void on_notification_signal(GDBusConnection* connection, const char* sender,
                            const char* object_path, const char* interface_name,
                            const char* signal_name, GVariant* parameters, void* data);

}  // namespace kestrun_lib::notify
