// Internal: the glue between GTK signals and the application, one file per
// signal family. Every handler runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "shell/gtk/internal/native.hpp"

namespace kestrun::shell {

struct App::Glue {
  // The two URL schemes (glue_schemes.cpp)
  // kestrun://localhost/<path>: the embedded interface.
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
  // asset://localhost/<percent-encoded absolute path>: local files within the
  // configured scope; 403 when refused, 404 when missing. The interface reads
  // them across origins, so every answer carries its CORS header.
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data);

  // Calls from pages and the outbox back to them (glue_calls.cpp)
  static std::string string_property(JSCValue* obj, const char* name);
  // Raw bodies travel as base64 text: typed arrays do not survive the trip
  // from the web process as such.
  static std::optional<std::string> bytes_property(JSCValue* obj, const char* name);
  // A call from a page: {c: name, j: JSON text} or {c: name, b: base64 bytes}.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_eval_done(GObject* source, GAsyncResult* result, gpointer data);

  // Navigation and page loads (glue_navigation.cpp)
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  // With KESTRUN_ANNOUNCE_READY=1 in the environment (scripts/run-app sets
  // it), the first frame painted after the first page has loaded writes one
  // line, "kestrun: window painted", to standard error: the signal that the
  // window shows the interface.
  static void announce_first_paint(GtkWidget* widget);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // Window signals turned into run events (glue_window_events.cpp)
  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data);
  static void window_event(Window* w, RunEvent ev);
  // A close from the window manager asks the page first; see Window::Native.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  // The page agreed to close (or was closed by automation): close for real.
  static void on_page_close(WebKitWebView*, gpointer data);
  // A page whose process is gone cannot answer: a held close goes ahead.
  static void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  // The page holds a close: the question, in the page's own words when given.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static void on_unload_answer(GtkDialog* question, gint response, gpointer data);
  static void close_for_real(Window* w);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
  // Maximizing may come after the size change; report it as a resize too so
  // handlers that ask is_maximized() see the new state.
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_scale(GObject* obj, GParamSpec*, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  // The application: activation, second starts, automation (glue_application.cpp)
  static void on_window_removed(GtkApplication* gtk_app, GtkWindow*, gpointer data);
  static void on_activate(GApplication*, gpointer data);
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
};

// Asks the main thread to send the window's queued outbox batch.
void dispatch_outbox_wake(const std::weak_ptr<Window>& weak);

}  // namespace kestrun::shell
