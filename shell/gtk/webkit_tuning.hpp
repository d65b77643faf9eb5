#pragma once
// WebKit settings for windows that show one local page, chosen for a light
// process tree over a long day: the web context (cache model, memory
// pressure) and each webview's settings.
#include <webkit2/webkit2.h>

namespace kestrun::shell {

// Settings that WebKit's web process only takes from its environment, which
// it inherits from the program: call while the program has a single thread.
void prepare_web_process_environment();

// The program's own JavaScript engine, which WebKit starts in this process to
// carry the values of the pages' calls and of the answers to the scripts it
// runs in them: call before the first window is made.
void prepare_host_javascript();

// A web context for the application's own pages. Memory pressure settings
// only take effect on a context made with them, so the context is made here.
WebKitWebContext* new_web_context();

// Settings for a new webview, to be handed to it at construction so that its
// first load already uses them. The caller owns the reference.
WebKitSettings* new_webview_settings();

}  // namespace kestrun::shell
