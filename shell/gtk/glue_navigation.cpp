// Navigation decisions and page loads.
#include "shell/gtk/internal/glue.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrun::shell {

// TRUE means the decision was made here, FALSE leaves it to WebKit. Plugins are consulted twice:
// first one may take the navigation over, then each may veto it. Response decisions are passed
// through untouched.
gboolean App::Glue::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  Window* window = static_cast<Window*>(data);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  auto url = parse_url(uri ? uri : "");
  // An address that does not parse skips both plugin rounds and is refused.
  bool allowed = url.has_value();
  if (url) {
    NavigationRequest how;
    how.new_window = new_window;
    // A button is recorded for link clicks only; for a script's navigation or a reload, how keeps
    // its initial mouse_button.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
      how.mouse_button = webkit_navigation_action_get_mouse_button(action);
    guint mods = webkit_navigation_action_get_modifiers(action);
    how.ctrl = mods & GDK_CONTROL_MASK;
    how.shift = mods & GDK_SHIFT_MASK;
    how.alt = mods & GDK_MOD1_MASK;
    how.meta = mods & (GDK_META_MASK | GDK_SUPER_MASK);
    // The first plugin to take the navigation ends the matter, and later ones are not asked. This
    // runs before new windows are refused, so a link meant for a new window can still be taken
    // here.
    for (auto& p : window->app_->plugins_) {
      if (p->take_navigation(*window, *url, how)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  // No popup webviews: what no plugin took goes nowhere.
  if (new_window) allowed = false;
  if (url && allowed) {
    // One refusal is enough; the remaining plugins are not asked.
    for (auto& p : window->app_->plugins_) {
      if (!p->allow_navigation(*window, *url)) {
        allowed = false;
        break;
      }
    }
  }
  if (allowed) return FALSE;  // WebKit's default decision
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// With KESTRUN_ANNOUNCE_READY=1 in the environment (scripts/run-app sets
// it), the first frame painted after the first page has loaded writes one
// line, "kestrun: window painted", to standard error: the signal that the
// window shows the interface.
void App::Glue::announce_first_paint(GtkWidget* widget) {
  // Shared by all windows, so the line is written at most once per process. It is set only after a
  // frame clock is found, which lets a later load try again if this widget has none.
  static bool announced = false;
  const char* wanted = std::getenv("KESTRUN_ANNOUNCE_READY");
  if (announced || !wanted || std::string_view(wanted) != "1") return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (!clock) return;
  announced = true;
  // The handler must know its own id to disconnect itself, but the id exists only once
  // g_signal_connect returns. A heap cell bridges the two, and the handler frees it on its single
  // run.
  auto* handler = new gulong(0);
  *handler =
      g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
                         auto* id = static_cast<gulong*>(data);
                         std::fprintf(stderr, "kestrun: window painted\n");
                         std::fflush(stderr);
                         g_signal_handler_disconnect(c, *id);
                         delete id;
                       }),
                       handler);
  // A page that has already painted may cause no further frame, so one is requested for the
  // handler to see.
  gtk_widget_queue_draw(widget);
}

void App::Glue::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Window* window = static_cast<Window*>(data);
  Window::Native& n = window->native();
  // Done at commit, when the new document replaces the old one, not at start, when the old page is
  // still there. Channels made in on_script_message carry the generation the outbox had at the
  // time of the call.
  if (event == WEBKIT_LOAD_COMMITTED) n.outbox->begin_page();
  if (event == WEBKIT_LOAD_FINISHED) announce_first_paint(GTK_WIDGET(n.webview));
  if (!n.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) n.on_page_load(*window, PageLoad::Started);
  if (event == WEBKIT_LOAD_FINISHED) n.on_page_load(*window, PageLoad::Finished);
}

}  // namespace kestrun::shell
