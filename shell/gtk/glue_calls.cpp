// Calls from pages, and the outbox that carries events and channel messages
// back to them.
#include "shell/gtk/internal/glue.hpp"

#include "core/json/escape.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestrun::shell {

std::string App::Glue::string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Raw bodies travel as base64 text: typed arrays do not survive the trip
// from the web process as such.
std::optional<std::string> App::Glue::bytes_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    gsize len = 0;
    guchar* data = g_base64_decode(text ? text : "", &len);
    out = std::string(reinterpret_cast<const char*>(data), len);
    g_free(data);
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// A call from a page: {c: name, j: JSON text} or {c: name, b: base64 bytes}.
gboolean App::Glue::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  Window* window = static_cast<Window*>(data);
  App* app = window->app_;
  Window::Native& n = window->native();
  if (!n.window || !jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  Call call;
  std::weak_ptr<App> weak_app = app->weak_from_this();
  call.resolver = Resolver([weak_app, ctx, reply](bool ok, std::string text) {
    // The answer goes as ASCII: the engine copies it into the page and the
    // page parses it at one byte a character instead of two (a long
    // conversation's answer is a hundred megabytes), and the escaping is
    // done here, off the main thread, when the command answers from a worker.
    std::string s;
    s.reserve(text.size() + 1);
    s += ok ? '1' : '0';
    append_json_as_ascii(s, text);
    text = std::string();
    auto answer = [ctx, reply, s = std::move(s)]() mutable {
      // The bytes are handed over, not copied; they live until the engine lets go.
      auto* held = new std::string(std::move(s));
      GBytes* b = g_bytes_new_with_free_func(
          held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          held);
      JSCValue* v = jsc_value_new_string_from_bytes(ctx, b);
      g_bytes_unref(b);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    auto app = weak_app.lock();
    if (!app) return;  // the process is ending; the page goes with it
    if (app->is_main_thread())
      answer();
    else
      app->run_on_main(std::move(answer));
  });
  call.name = string_property(value, "c");
  call.window_label = window->label();
  const char* uri = webkit_web_view_get_uri(n.webview);
  call.origin = origin_of(uri ? uri : "");
  std::weak_ptr<Outbox> weak_box = n.outbox;
  uint64_t generation = n.outbox->generation();
  call.channel_for = [weak_box, generation](uint64_t id) -> std::optional<Channel> {
    auto box = weak_box.lock();
    if (!box) return std::nullopt;
    return Channel(id, generation, box);
  };
  JSCValue* j = jsc_value_object_get_property(value, "j");
  bool has_json = j && jsc_value_is_string(j);
  if (j) g_object_unref(j);
  if (has_json) {
    std::string text = string_property(value, "j");
    auto parsed = CallBody::parse(std::move(text));
    if (!parsed) {
      call.resolver.reject("Command " + call.name + ": the arguments are not valid JSON");
      return TRUE;
    }
    call.body = std::move(*parsed);
  } else if (auto raw = bytes_property(value, "b")) {
    call.body = CallBody::raw(std::move(*raw));
  } else {
    call.resolver.reject("Command " + call.name + ": the call has no body");
    return TRUE;
  }
  app->handle_call(*window, std::move(call));
  return TRUE;
}

void App::Glue::on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Window>*>(data);
  std::shared_ptr<Window> w = std::move(*holder);
  delete holder;
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);  // a page without the bridge; nothing to tell
  w->native().flush_in_flight = false;
  flush_outbox(w);
}

void dispatch_outbox_wake(const std::weak_ptr<Window>& weak) {
  auto w = weak.lock();
  if (!w) return;
  w->app().run_on_main([weak] {
    if (auto win = weak.lock()) flush_outbox(win);
  });
}

void flush_outbox(const std::shared_ptr<Window>& window) {
  Window::Native& n = window->native();
  if (n.flush_in_flight || !n.window) return;
  std::string batch = n.outbox->take_batch();
  if (batch.empty()) return;
  n.flush_in_flight = true;
  // The batch goes as the argument of one unchanging function (see
  // kDeliverBody); the outbox only holds valid JSON, which is valid UTF-8.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
  GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
  // One batch in flight at a time: while the page works, the next batch grows.
  webkit_web_view_call_async_javascript_function(
      n.webview, kDeliverBody.data(), gssize(kDeliverBody.size()), packed, nullptr, nullptr,
      nullptr, &App::Glue::on_eval_done, new std::shared_ptr<Window>(window));
  g_variant_unref(packed);
}

}  // namespace kestrun::shell
