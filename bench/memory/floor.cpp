// The floor of the memory benchmark: a bare GTK window whose webview, with
// WebKit's default settings, loads the interface page from a file. It can be
// driven through WebDriver like the program, so both pay the driver's cost.
//
//   kestrun_memory_floor PAGE_FILE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

WebKitWebView* floor_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return floor_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "floor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The page is the first argument that is not a switch (WebDriver adds its own).
  std::string page;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') page = argv[i];
  if (page.empty()) {
    g_printerr("usage: %s PAGE_FILE\n", argv[0]);
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  floor_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", TRUE, nullptr));
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(floor_view),
                                                       TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(floor_view, ("file://" + page).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
