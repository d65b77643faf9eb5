// The floor window of the page benchmarks: a bare GTK window whose webview
// keeps WebKit's default settings (no tuning, none of the program's engine
// variables) and loads a page from a file, or a blank page the driver then
// navigates. It is driven through WebDriver like the program, so both pay the
// driver's cost.
//
// With BENCH_FLOOR_PAINTING=cpu it paints as the program does on a machine
// without a GPU render node: on the processor, without the compositor, where
// by default the engine composites through a software GL renderer there.
//
//   kestrun_bench_floor [PAGE_FILE]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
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
  const char* painting = std::getenv("BENCH_FLOOR_PAINTING");
  const bool processor = painting && std::string(painting) == "cpu";
  // Read by the web process, which inherits it; before the context starts one.
  if (processor) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  gtk_init(&argc, &argv);
  // The page is the last argument that is not a switch (WebDriver adds its own).
  std::string page;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') page = argv[i];
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  floor_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", TRUE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(floor_view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  if (processor)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const std::string uri = page.empty() ? std::string("about:blank") : "file://" + page;
  webkit_web_view_load_uri(floor_view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
