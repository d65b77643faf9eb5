// A close from the window manager asks the page first: a page holding unsaved
// work keeps its window when the user declines; a page with nothing to lose,
// a hung page and a crashed page still close; leaving the application with
// the question on screen does not hang.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include "gui_app.hpp"
#include "gui_check.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/gtk/app.hpp"

using namespace kestrun::shell;

namespace {

using kestrun_gui_test::failures;

const char* kQuestion = "Fechar e perder as alterações?";

// The page marks itself unsaved on a key press, the way an editor does, and
// holds the unload while it is.
const char* kEditorPage = R"(
  window.unsaved = false;
  addEventListener("keydown", () => { window.unsaved = true; document.title = "unsaved"; });
  addEventListener("beforeunload", (e) => {
    if (!window.unsaved) return;
    e.preventDefault();
    e.returnValue = "Fechar e perder as alterações?";
  });
  document.title = "ready";
)";
const char* kHungPage = R"(
  addEventListener("beforeunload", () => { for (;;) {} });
  document.title = "ready";
)";

// Runs `done` on the main loop once `ready` holds; fails the test past the deadline.
void when(std::function<bool()> ready, std::function<void()> done, const char* what) {
  struct Wait {
    std::function<bool()> ready;
    std::function<void()> done;
    const char* what;
    gint64 deadline;
  };
  auto* wait = new Wait{std::move(ready), std::move(done), what,
                        g_get_monotonic_time() + 30 * G_USEC_PER_SEC};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (w->ready()) {
          auto done = std::move(w->done);
          delete w;
          done();
          return G_SOURCE_REMOVE;
        }
        if (g_get_monotonic_time() > w->deadline) {
          std::fprintf(stderr, "FAILED: timed out waiting for %s\n", w->what);
          ++failures;
          delete w;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      wait);
}

std::string title_of(App& app, const char* label) {
  auto w = app.get_window(label);
  WebKitWebView* view = w ? w->webview() : nullptr;
  const char* title = view ? webkit_web_view_get_title(view) : nullptr;
  return title ? title : "";
}

// The question the shell shows over a window, if any.
GtkMessageDialog* question_over(App& app, const char* label) {
  auto w = app.get_window(label);
  if (!w || !w->gtk_window()) return nullptr;
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) &&
        gtk_window_get_transient_for(GTK_WINDOW(l->data)) == w->gtk_window() &&
        gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(all);
  return found;
}

std::string text_of(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A real key press on the page: the page counts as touched by the user.
void press_key(App& app, const char* label) {
  auto w = app.get_window(label);
  GtkWidget* view = GTK_WIDGET(w->webview());
  gtk_widget_grab_focus(view);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                    GDK_KEY_a, &keys, &n_keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = GDK_KEY_a;
    ev->key.hardware_keycode = n_keys > 0 ? guint16(keys[0].keycode) : 0;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
}

// The window manager's close (its close button, Alt+F4): a delete event,
// handled before this returns.
void wm_close(App& app, const char* label) {
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(
      g_object_ref(gtk_widget_get_window(GTK_WIDGET(app.get_window(label)->gtk_window()))));
  ev->any.send_event = TRUE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

struct Seen {
  std::map<std::string, std::vector<RunEvent::Kind>> events;  // by window label
  bool exit_requested = false;
};

}  // namespace

int main(int argc, char** argv) {
  AppConfig config;
  config.identifier = "dev.kestrun.shelltest.close";
  Seen seen;
  using K = RunEvent::Kind;
  auto closes_of = [&](const char* label) {
    auto& ev = seen.events[label];
    return std::count(ev.begin(), ev.end(), K::WindowCloseRequested);
  };
  auto gone = [](App& app, const char* label) { return app.get_window(label) == nullptr; };

  auto application = kestrun_gui_test::built_app(
      AppBuilder()
          .config(config)
          .on_run_event([&](App&, const RunEvent& ev) {
            if (!ev.label.empty()) seen.events[ev.label].push_back(ev.kind);
            if (ev.kind == K::ExitRequested) seen.exit_requested = true;
          })
          .setup([&](App& app) -> kestrun::Result<void> {
            for (auto [label, script] : {std::pair{"main", kEditorPage},
                                         {"clean", kEditorPage},
                                         {"hung", kHungPage},
                                         {"crashed", kEditorPage}}) {
              WindowConfig w;
              w.label = label;
              w.url = "about:blank";
              w.visible = true;
              std::string source = script;
              w.on_page_load = [source](Window& win, PageLoad load) {
                if (load == PageLoad::Finished) (void)win.eval(source);
              };
              auto win = app.create_window(w);
              if (!win) return kestrun::fail(win.error());
            }
            App* a = &app;
            auto all_ready = [a] {
              for (const char* l : {"main", "clean", "hung", "crashed"})
                if (title_of(*a, l) != "ready") return false;
              return true;
            };
            when(
                all_ready,
                [a, &seen, closes_of, gone] {
                  // Nothing unsaved: the page lets the close through at once.
                  wm_close(*a, "clean");
                  when([a, gone] { return gone(*a, "clean"); },
                       [a, &seen, closes_of, gone] {
                         auto& ev = seen.events["clean"];
                         CHECK(closes_of("clean") == 1);
                         CHECK(ev.size() >= 2 && ev[ev.size() - 2] == K::WindowCloseRequested &&
                               ev.back() == K::WindowDestroyed);
                         CHECK(!seen.exit_requested);

                         // A page that never answers: the second close goes ahead.
                         wm_close(*a, "hung");
                         CHECK(!gone(*a, "hung"));
                         wm_close(*a, "hung");
                         CHECK(gone(*a, "hung"));
                         CHECK(closes_of("hung") == 1);

                         // A crashed page cannot answer: one close is enough.
                         webkit_web_view_terminate_web_process(a->get_window("crashed")->webview());
                         wm_close(*a, "crashed");
                         when(
                             [a, gone] { return gone(*a, "crashed"); },
                             [a, &seen, closes_of, gone] {
                               CHECK(closes_of("crashed") == 1);

                               // Unsaved work: the close is held and the page's question shown.
                               press_key(*a, "main");
                               when(
                                   [a] { return title_of(*a, "main") == "unsaved"; },
                                   [a, &seen, closes_of, gone] {
                                     wm_close(*a, "main");
                                     CHECK(!gone(*a, "main"));
                                     when(
                                         [a] { return question_over(*a, "main") != nullptr; },
                                         [a, &seen, closes_of, gone] {
                                           GtkMessageDialog* question = question_over(*a, "main");
                                           CHECK(text_of(question) == kQuestion);
                                           // A second close while the user is asked leaves the
                                           // answer to them.
                                           wm_close(*a, "main");
                                           CHECK(!gone(*a, "main") &&
                                                 question_over(*a, "main") == question);
                                           gtk_dialog_response(GTK_DIALOG(question),
                                                               GTK_RESPONSE_CANCEL);
                                           CHECK(question_over(*a, "main") == nullptr);
                                           CHECK(closes_of("main") == 0);
                                           // Declined: the page and its unsaved state stay; the
                                           // next close asks again.
                                           (void)a->get_window("main")->eval(
                                               "document.title = window.unsaved ? 'kept' : 'lost'");
                                           when([a] { return title_of(*a, "main") == "kept"; },
                                                [a, &seen, closes_of, gone] {
                                                  CHECK(!gone(*a, "main"));
                                                  wm_close(*a, "main");
                                                  when(
                                                      [a] {
                                                        return question_over(*a, "main") != nullptr;
                                                      },
                                                      [a, &seen, closes_of] {
                                                        // Leaving the application with the question
                                                        // on screen ends it.
                                                        CHECK(closes_of("main") == 0);
                                                        a->exit(0);
                                                      },
                                                      "the question asked again");
                                                },
                                                "the page kept after declining");
                                         },
                                         "the question over the window");
                                   },
                                   "the key press on the page");
                             },
                             "the crashed page's window closing");
                       },
                       "the clean page's window closing");
                },
                "the pages");
            kestrun_gui_test::exit_after(app, 120);
            return kestrun::Ok{};
          })
          .build());
  if (!application) return 1;
  int code = application->run(argc, argv);
  CHECK(code == 0);
  CHECK(seen.exit_requested);
  return kestrun_gui_test::checks_exit_code();
}
