// The application's own signals: activation, later starts, automation.
#include "shell/gtk/internal/glue.hpp"

#include <string>
#include <vector>

namespace kestrun::shell {

// Closing the last window ends the application, with no exit code given. An exit already under way
// also removes windows, and the exiting_ test keeps that from asking for a second one.
void App::Glue::on_window_removed(GtkApplication* gtk_app, GtkWindow*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (!gtk_application_get_windows(gtk_app) && !app->exiting_) app->request_exit(std::nullopt);
}

void App::Glue::on_activate(GApplication*, gpointer data) {
  static_cast<App*>(data)->on_activate();
}

// Runs in the first process for its own start and for later starts forwarded to it. Its own start
// only activates; a forwarded one goes to second_instance_ with its arguments and directory.
int App::Glue::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  App* app = static_cast<App*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    app->on_activate();
    return 0;
  }
  std::vector<std::string> args;
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(cmdline, &argc);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // The array belongs to the caller, so it is freed once args holds copies.
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(cmdline);
  if (app->second_instance_) app->second_instance_(*app, std::move(args), cwd ? cwd : "");
  return 0;
}

WebKitWebView* App::Glue::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  App* app = static_cast<App*>(data);
  // Automation gets the "main" window's view, else the first window's, and null when no window
  // exists.
  auto main = app->get_window("main");
  if (!main) {
    auto ws = app->windows();
    if (ws.empty()) return nullptr;
    main = ws.front();
  }
  return main->webview();
}

void App::Glue::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
  App* app = static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace kestrun::shell
