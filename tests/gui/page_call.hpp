// Runs a script in a page the way the GUI tests probe it: the script is the
// body of an async function, and its result comes back as text.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>

namespace kestrun_gui_test {

// Calls `body` in `view` with `arguments` (a GVariant dictionary, or null);
// `done` gets true and the result as text, or false and the error message.
inline void call_page_function(WebKitWebView* view, const std::string& body, GVariant* arguments,
                               std::function<void(bool ok, std::string text)> done) {
  using Done = std::function<void(bool, std::string)>;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* done = static_cast<Done*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          std::string out = text;
          g_free(text);
          g_object_unref(value);
          (*done)(true, std::move(out));
        } else {
          std::string message = error ? error->message : "?";
          g_clear_error(&error);
          (*done)(false, std::move(message));
        }
        delete done;
      },
      new Done(std::move(done)));
}

}  // namespace kestrun_gui_test
