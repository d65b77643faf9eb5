// The shell's plugins under the permission table, end to end: the window
// "main" drives its window, webview, app, opener and dialog commands; the
// window "notify" can use only the event commands; a foreign page none; a
// link meant for a new window goes to the (stubbed) launcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include "gui_app.hpp"
#include "gui_check.hpp"
#include "page_call.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "shell/gtk/plugins/standard.hpp"
#include "support/recording_launcher.hpp"

using namespace kestrun::shell;
using nlohmann::json;

namespace {

using kestrun_gui_test::failures;

// Each probe: [name, args, label?]; answers {ok: value} or {err: error}.
const char* kProbe = R"JS(
const K = window.__KESTRUN__;
const out = {};
for (const [key, cmd, args] of probes) {
  out[key] = await K.invoke(cmd, args || {}).then(
    (v) => ({ ok: v === undefined ? null : v }),
    (e) => ({ err: e }));
}
return JSON.stringify(out);
)JS";

// State shared by the chain of callbacks, which hold pointers or references to it, so it must
// outlive run(). Once "main" and "notify" have loaded, start() probes the foreign window, then
// "notify", then "main"; after that a link is clicked, an image is picked and finish() ends the
// application. Each step starts from the callback of the one before, while the dialog timer runs
// alongside. The json members map a probe's key to its {ok} or {err} answer, and main() compares
// them after the loop has ended.
struct Run {
  std::shared_ptr<App> app;
  json main, notify, foreign;
  bool main_loaded = false, notify_loaded = false, started = false;
  std::string tmp;
  int dialogs_answered = 0;
  double zoom = 0;
  bool visible_after_show = false;
  bool notify_closed = false;
  // The page's image input: its chooser's title and folder, what the page got.
  std::string image_title, image_folder;
  // Set at the first sight of the image chooser, so that later ticks don't overwrite the title and
  // folder it opened with.
  bool image_file_asked = false;
  // Stays null until the page reports its files; the polling in pick_image() relies on that to
  // know when to stop.
  json picked;
  int gtk_criticals = 0;
};

// Runs the probes one after another in the page of `w`, stores the answers in `out` and then calls
// `then`. This returns before any answer exists, so `out` must stay valid until the callback, and
// work that needs the answers belongs in `then`. A script failure is stored as {"scriptError":
// text} and the chain still goes on, which leaves the comparisons in main() to report it.
void probe(Window& w, json probes, json* out, std::function<void()> then) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The list crosses into the page as one JSON string; the first line of the script body parses it
  // back under the same name.
  g_variant_dict_insert_value(&dict, "probes", g_variant_new_string(probes.dump().c_str()));
  std::string body = std::string("probes = JSON.parse(probes);\n") + kProbe;
  kestrun_gui_test::call_page_function(
      w.webview(), body, g_variant_dict_end(&dict),
      [out, then = std::move(then)](bool ok, std::string text) {
        *out = ok ? json::parse(text, nullptr, false) : json{{"scriptError", text}};
        then();
      });
}

// Answers the dialogs the page opens, as a user would: OK, and the folder
// the chooser was opened on.
gboolean answer_dialogs(gpointer data) {
  auto* run = static_cast<Run*>(data);
  // The list holds no references to its windows, so going on after an answer could touch a widget
  // that was just destroyed. That is why the loop ends after one dialog and leaves the others to
  // later ticks.
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(w)) continue;
    // One a tick: answering destroys the dialog.
    if (GTK_IS_MESSAGE_DIALOG(w)) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      ++run->dialogs_answered;
      break;
    }
    if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
      // Not before the chooser shows its folder.
      char* folder = gtk_file_chooser_get_current_folder(chooser);
      // Leaves the chooser unanswered; the next tick looks at it again.
      if (!folder) break;
      // Tells the image input's chooser from the folder choosers, which have another action and
      // need no file selected.
      const bool files = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN;
      if (files && !run->image_file_asked) {
        // The image input's chooser: noted as it opened, then a picture picked.
        const char* title = gtk_window_get_title(GTK_WINDOW(w));
        run->image_title = title ? title : "";
        run->image_folder = folder;
        run->image_file_asked = true;
        gtk_file_chooser_select_filename(chooser, (run->tmp + "/foto.png").c_str());
      }
      g_free(folder);
      if (files) {
        // The selection takes effect asynchronously. Accepting while the name is still null would
        // hand the page no file, so the answer waits for a later tick, which skips the block above
        // and asks again.
        char* chosen = gtk_file_chooser_get_filename(chooser);
        if (!chosen) break;  // the folder is still loading
        g_free(chosen);
      }
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      ++run->dialogs_answered;
      break;
    }
  }
  g_list_free(tops);
  // The timer must keep going because dialogs turn up at several points of the run.
  return G_SOURCE_CONTINUE;
}

// The page awaits each probe before the next, so the order is part of the test. "toggle" and
// "toggleBack" cancel out, "badZoom" follows "zoom" to show that a bad value leaves the zoom
// alone, and the three folder probes depend on the folder chosen before them. Keys must be unique,
// as a repeated one would overwrite the earlier answer. Inner lists of pairs such as {{"value",
// 1.5}} become JSON objects, while json::array keeps the outer list an array.
json main_probes(const std::string& tmp) {
  return json::array({
      {"isMaximized", "plugin:window|is_maximized"},
      {"show", "plugin:window|show"},
      {"setFocus", "plugin:window|set_focus"},
      {"minimize", "plugin:window|minimize"},
      {"unminimize", "plugin:window|unminimize"},
      {"maximize", "plugin:window|maximize"},
      {"unmaximize", "plugin:window|unmaximize"},
      {"toggle", "plugin:window|toggle_maximize"},
      {"toggleBack", "plugin:window|toggle_maximize"},
      {"drag", "plugin:window|start_dragging"},
      {"setTitle", "plugin:window|set_title", {{"title", "x"}}},
      {"updater", "plugin:updater|check"},
      {"zoom", "plugin:webview|set_webview_zoom", {{"value", 1.5}}},
      {"badZoom", "plugin:webview|set_webview_zoom", {{"value", "big"}}},
      {"version", "plugin:app|version"},
      {"name", "plugin:app|name"},
      {"identifier", "plugin:app|identifier"},
      {"shellVersion", "plugin:app|shell_version"},
      {"bundleType", "plugin:app|bundle_type"},
      {"notYet", "plugin:app|supports_multiple_windows"},
      {"openUrl", "plugin:opener|open_url", {{"url", "https://example.org/a"}}},
      {"openFile", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}},
      {"openHosts", "plugin:opener|open_path", {{"path", "/etc/hosts"}}},
      {"openTmp", "plugin:opener|open_path", {{"path", tmp}}},
      {"emit", "plugin:event|emit", {{"event", "fixture:x"}, {"payload", 1}}},
      {"echo", "echo", {{"a", 1}}},
      {"message", "plugin:dialog|message", {{"message", "Olá"}, {"buttons", "okCancel"}}},
      {"folderAtHome", "plugin:dialog|open", {{"directory", true}}},
      {"folder", "plugin:dialog|open", {{"directory", true}, {"defaultPath", tmp}}},
      {"folderAgain", "plugin:dialog|open", {{"directory", true}}},
      {"closeNotify", "plugin:window|close", {{"label", "notify"}}},
  });
}

// Mixes commands that "notify" may use with ones that must be refused. These run before the probes
// of "main", whose last entry closes this window.
json notify_probes() {
  return json::array({
      {"listen", "plugin:event|listen", {{"event", "x"}, {"handler", 1}}},
      {"unlisten", "plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}},
      {"emit", "plugin:event|emit", {{"event", "fixture:y"}, {"payload", 2}}},
      {"emitTo",
       "plugin:event|emit_to",
       {{"target", "main"}, {"event", "fixture:y"}, {"payload", 3}}},
      {"show", "plugin:window|show"},
      {"isMaximized", "plugin:window|is_maximized"},
      {"updater", "plugin:updater|check"},
      {"openUrl", "plugin:opener|open_url", {{"url", "https://example.org/"}}},
      {"message", "plugin:dialog|message", {{"message", "x"}}},
      {"echo", "echo", {{"b", 2}}},
  });
}

// A link meant for a new window, filling the page's top left corner.
const char* kPlaceLink = R"JS(
const a = document.createElement("a");
a.href = "https://example.org/link";
a.target = "_blank";
a.textContent = "link";
a.style.cssText = "position:fixed;left:0;top:0;width:200px;height:200px;display:block";
document.body.appendChild(a);
return 1;
)JS";

// The composer's kind of input, an image input filling the same corner; what
// it gets lands in window.__picked.
const char* kPlaceImageInput = R"JS(
for (const a of document.querySelectorAll("a")) a.remove();
const input = document.createElement("input");
input.type = "file";
input.accept = "image/png,image/jpeg";
input.multiple = true;
input.style.cssText = "position:fixed;left:0;top:0;width:200px;height:200px;display:block";
input.addEventListener("change", () => { window.__picked = Array.from(input.files, (f) => f.name); });
document.body.appendChild(input);
return 1;
)JS";

// A primary-button click at (20, 20) of the webview, as the mouse gives it.
void click_at_corner(WebKitWebView* view) {
  // The view must be realized, because the events need its GdkWindow. They go straight to the
  // widget, so the real pointer doesn't move. The point (20, 20) lies inside the 200 by 200
  // element that the scripts place at the corner.
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    ev->button.window = GDK_WINDOW(g_object_ref(window));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = ev->button.y = 20;
    ev->button.x_root = ev->button.y_root = 20;
    ev->button.button = 1;
    // The state describes the buttons just before the event: none held at the press, the first one
    // held at the release.
    ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    if (pointer) gdk_event_set_device(ev, pointer);
    gtk_widget_event(widget, ev);
    gdk_event_free(ev);
  }
}

void finish(Run& run) {
  run.app->exit(0);
}

// The image input clicked; once the chooser is answered the page says what
// it got.
void pick_image(Run& run) {
  // Swaps the link for the file input, clicks it and polls the page every 200 ms. answer_dialogs()
  // deals with the chooser in the meantime.
  auto main = run.app->get_window("main");
  kestrun_gui_test::call_page_function(
      main->webview(), kPlaceImageInput, nullptr, [&run](bool, std::string) {
        // The click waits for the script's callback, when the input is already in the page.
        click_at_corner(run.app->get_window("main")->webview());
        g_timeout_add(
            200,
            [](gpointer data) -> gboolean {
              auto* run = static_cast<Run*>(data);
              auto main = run->app->get_window("main");
              kestrun_gui_test::call_page_function(
                  main->webview(), "return JSON.stringify(window.__picked ?? null);", nullptr,
                  [run](bool ok, std::string text) {
                    // The text "null" means that the input's change event hasn't fired yet, so a
                    // later tick asks again.
                    if (!ok || text == "null") return;
                    // Answers arrive asynchronously and several requests may be under way at once;
                    // the first list wins, and finish() is called once.
                    if (!run->picked.is_null()) return;
                    run->picked = json::parse(text, nullptr, false);
                    finish(*run);
                  });
              // This usually sees the state before the request just sent is answered, so the timer
              // ends a tick after the list arrives.
              return run->picked.is_null() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            &run);
      });
}

// Hides "main" first, so that the visibility read after the probes proves the "show" command
// worked. The zoom is read from the web view itself for the same reason: an ok answer alone
// wouldn't show an effect.
void after_notify(Run& run) {
  auto main = run.app->get_window("main");
  (void)main->hide();
  probe(*main, main_probes(run.tmp), &run.main, [&run] {
    auto main = run.app->get_window("main");
    run.zoom = webkit_web_view_get_zoom_level(main->webview());
    auto visible = main->is_visible();
    // A failed query counts as not visible.
    run.visible_after_show = visible && *visible;
    // Let the close of "notify" and the link launch land.
    webkit_web_view_evaluate_javascript(main->webview(), "1", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    kestrun_gui_test::call_page_function(
        main->webview(), kPlaceLink, nullptr, [&run](bool, std::string) {
          click_at_corner(run.app->get_window("main")->webview());
          // A single wait of one second, after which "notify" must be gone and the link handed to
          // the launcher. Only then does pick_image() remove the link from the page.
          g_timeout_add(
              1000,
              [](gpointer data) -> gboolean {
                auto* run = static_cast<Run*>(data);
                run->notify_closed = run->app->get_window("notify") == nullptr;
                pick_image(*run);
                return G_SOURCE_REMOVE;
              },
              &run);
        });
  });
}

// Called after the first finished load of either page. The first call returns because the other
// flag is still false, the second goes on, and `started` keeps the chain from running twice.
void start(Run& run) {
  if (run.started || !run.main_loaded || !run.notify_loaded) return;
  run.started = true;
  // A page of another origin first, then "notify", then "main".
  WindowConfig cfg;
  cfg.label = "foreign";
  cfg.url = "about:blank";
  cfg.visible = false;
  // Set before the window is created, so that its first load can't be missed. The other load
  // stages are skipped, since the probes need a finished page.
  cfg.on_page_load = [&run](Window& w, PageLoad load) {
    if (load != PageLoad::Finished) return;
    json probes = json::array(
        {{"listen", "plugin:event|listen", {{"event", "x"}}}, {"show", "plugin:window|show"}});
    probe(w, probes, &run.foreign, [&run] {
      auto notify = run.app->get_window("notify");
      probe(*notify, notify_probes(), &run.notify, [&run] { after_notify(run); });
    });
  };
  auto w = run.app->create_window(cfg);
  CHECK(w.has_value());
}

// Notes the first finished load of a page in `loaded`, then starts once
// both pages are in.
std::function<void(Window&, PageLoad)> first_load(Run& run, bool Run::*loaded) {
  return [&run, loaded](Window&, PageLoad load) {
    // Later loads of the same page are ignored. The member pointer lets one function serve both
    // flags.
    if (load != PageLoad::Finished || run.*loaded) return;
    run.*loaded = true;
    start(run);
  };
}

// Builds the shape that the probe script returns for success. A command without a result gives
// undefined in the page, which the script turns into null, hence ok(nullptr).
json ok(json v) {
  return json{{"ok", std::move(v)}};
}
json err(std::string e) {
  return json{{"err", std::move(e)}};
}
// For "plugin:window|show" this gives {"err": "Command plugin:window|show not allowed by ACL"}.
// Comparing the whole text tells a refusal from a command that ran and failed.
json acl(const std::string& cmd) {
  return err("Command " + cmd + " not allowed by ACL");
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  // The process id keeps runs that happen at the same time apart.
  run.tmp = std::string(g_get_tmp_dir()) + "/kestrun-plugins-" + std::to_string(getpid());
  g_mkdir_with_parents(run.tmp.c_str(), 0700);
  {
    // A picture for the image input: the PNG signature is enough for its type.
    static const char kPng[] = "\x89PNG\r\n\x1a\n";
    // The explicit length of 8 leaves out the string's terminating zero.
    CHECK(g_file_set_contents((run.tmp + "/foto.png").c_str(), kPng, 8, nullptr));
  }
  // Counts critical messages of the "Gtk" domain and passes them on, so they still show in the
  // log. It is installed before the application runs, so criticals raised during its start count
  // too.
  g_log_set_handler(
      "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        ++static_cast<Run*>(data)->gtk_criticals;
        g_log_default_handler(domain, level, message, nullptr);
      },
      &run);
  // Shared with the plugin options, so the recorded launches can be read here after the run.
  auto stub = std::make_shared<kestrun_test::RecordingLauncher>();

  AppConfig config;
  config.version = "1.2.3";
  config.product_name = "Kestrun";
  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Kestrun";
  main_window.decorations = false;
  main_window.on_page_load = first_load(run, &Run::main_loaded);
  config.windows.push_back(main_window);

  AppBuilder builder;
  PluginOptions options;
  options.launcher = stub;
  options.bundle_type = "appimage";
  auto access = add_standard_plugins(builder, options);
  CHECK(access && access->table().allowed == standard_permissions()->allowed);
  builder.config(config)
      .assets(embedded_assets())
      .command_handler([](Call&& call) {
        // Returning false leaves other names unhandled here; "echo" answers with its own
        // arguments, which lets the probes compare them.
        if (call.name != "echo") return false;
        call.resolver.resolve(call.body.value());
        return true;
      })
      .setup([&run](App& app) -> kestrun::Result<void> {
        auto w = app.create_window(*app.config().window("main"));
        if (!w) return kestrun::fail(w.error());
        WindowConfig notify;
        notify.label = "notify";
        notify.url = "notify.html";
        notify.decorations = false;
        notify.on_page_load = first_load(run, &Run::notify_loaded);
        auto n = app.create_window(notify);
        if (!n) return kestrun::fail(n.error());
        // Started before any probe can open a dialog, since an unanswered one would hold up the
        // probe that waits for it.
        g_timeout_add(100, answer_dialogs, &run);
        kestrun_gui_test::exit_after(app, 60);
        return kestrun::Ok{};
      });
  run.app = kestrun_gui_test::built_app(builder.build());
  if (!run.app) return 1;
  int code = run.app->run(argc, argv);

  // Printed ahead of the checks, so that a failing run shows the full answers.
  std::fprintf(stderr, "foreign: %s\nnotify: %s\nmain: %s\n", run.foreign.dump().c_str(),
               run.notify.dump().c_str(), run.main.dump().c_str());
  std::fprintf(stderr, "image chooser: \"%s\" in %s, picked %s, %d Gtk-CRITICAL\n",
               run.image_title.c_str(), run.image_folder.c_str(), run.picked.dump().c_str(),
               run.gtk_criticals);
  CHECK(code == 0);
  // A page of another origin: every plugin command refused.
  CHECK(run.foreign["listen"] == acl("plugin:event|listen"));
  CHECK(run.foreign["show"] == acl("plugin:window|show"));
  // "notify": the event commands, and the application's own commands.
  const json& n = run.notify;
  for (const char* k : {"listen", "unlisten", "emit", "emitTo"}) CHECK(n[k] == ok(nullptr));
  CHECK(n["show"] == acl("plugin:window|show"));
  CHECK(n["isMaximized"] == acl("plugin:window|is_maximized"));
  CHECK(n["updater"] == acl("plugin:updater|check"));
  CHECK(n["openUrl"] == acl("plugin:opener|open_url"));
  CHECK(n["message"] == acl("plugin:dialog|message"));
  CHECK(n["echo"] == ok({{"b", 2}}));
  // "main".
  const json& m = run.main;
  CHECK(m["isMaximized"] == ok(false));
  for (const char* k :
       {"show", "setFocus", "minimize", "unminimize", "maximize", "unmaximize", "toggle",
        "toggleBack", "zoom", "openUrl", "openTmp", "emit", "closeNotify"})
    CHECK(m[k] == ok(nullptr));
  CHECK(m["drag"] == err("no mouse button is pressed on the window"));  // it ran
  CHECK(m["setTitle"] == acl("plugin:window|set_title"));
  CHECK(m["updater"] == acl("plugin:updater|check"));
  // The exact error text isn't fixed here, only that the value is rejected.
  CHECK(m["badZoom"].contains("err"));
  CHECK(m["version"] == ok("1.2.3"));
  CHECK(m["name"] == ok("Kestrun"));
  CHECK(m["identifier"] == ok("dev.kestrun.desktop"));
  CHECK(m["shellVersion"].contains("ok"));
  CHECK(m["bundleType"] == ok("appimage"));
  // The text differs from an ACL refusal: the command gets past the permission table but isn't
  // there.
  CHECK(m["notYet"] == err("Command plugin:app|supports_multiple_windows not found"));
  CHECK(m["openFile"] == err("Not allowed to open url file:///etc/passwd"));
  CHECK(m["openHosts"] == err("Not allowed to open path /etc/hosts"));
  CHECK(m["echo"] == ok({{"a", 1}}));
  CHECK(m["message"] == ok(true));
  CHECK(m["folder"] == ok(run.tmp));
  // Without a place of its own a chooser opens on the home folder, then on the last folder chosen.
  CHECK(m["folderAtHome"] == ok(g_get_home_dir()));
  CHECK(m["folderAgain"] == ok(run.tmp));
  // One message, three folder choosers and the image chooser: 1 + 3 + 1.
  CHECK(run.dialogs_answered == 5);
  // The image input's chooser: Portuguese, on the last folder chosen, and quiet.
  CHECK(run.image_title == "Anexar imagem");
  // The last folder accepted before this was the temporary one, through "folderAgain".
  CHECK(run.image_folder == run.tmp);
  CHECK(run.picked == json::array({"foto.png"}));
  CHECK(run.gtk_criticals == 0);
  CHECK(run.zoom == 1.5);
  CHECK(run.visible_after_show);
  CHECK(run.notify_closed);
  auto launched = stub->entries();
  for (const auto& e : launched) std::fprintf(stderr, "launched: %s\n", e.c_str());
  // The exact list also proves that the refused file URL and /etc/hosts never reached the
  // launcher.
  CHECK(launched == (std::vector<std::string>{"url https://example.org/a", "path " + run.tmp,
                                              "url https://example.org/link"}));
  std::string rm = "rm -rf '" + run.tmp + "'";
  CHECK(std::system(rm.c_str()) == 0);
  return kestrun_gui_test::checks_exit_code();
}
