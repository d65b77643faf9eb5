// The shell end to end: a fixture page calls commands, receives an event and
// 10,000 channel messages, shows that the policy blocks its inline script,
// and the app leaves through exit(0) with the Exit run event.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include "gui_app.hpp"
#include "gui_check.hpp"
#include "page_call.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/gtk/app.hpp"

using namespace kestrun::shell;
using nlohmann::json;

namespace {

using kestrun_gui_test::failures;

const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; media-src 'self' blob:; img-src 'self' asset: http://asset.localhost data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; worker-src "
    "'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// A 1x1 PNG image.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

struct Observed {
  json report;
  std::string notify_label;
  std::string foreign_answer;       // about:blank, a page without an origin
  std::string other_origin_answer;  // a page from a loopback web server
  std::string other_origin;
  std::vector<RunEvent::Kind> events;
  std::optional<int> exit_requested_code;
  bool monitors_ok = false;
  bool cursor_ok = false;
  bool worker_show_ok = false;
  bool main_destroyed = false;
};

// Runs a script in a page that is not ours (label, address) that tries a
// command; the page's answer lands in `answer`.
void try_from_page(App& app, std::string label, std::string url, std::string& answer) {
  WindowConfig cfg;
  cfg.label = std::move(label);
  cfg.url = std::move(url);
  cfg.visible = false;
  cfg.on_page_load = [&answer](Window& w, PageLoad load) {
    if (load != PageLoad::Finished) return;
    kestrun_gui_test::call_page_function(
        w.webview(),
        "return await window.__KESTRUN__.invoke('echo', {}).then(() => 'resolved', (e) => e);",
        nullptr, [&answer](bool ok, std::string text) { answer = ok ? text : "error: " + text; });
  };
  auto w = app.create_window(cfg);
  CHECK(w.has_value());
}

// A web server on loopback that serves one plain page at every path: a page
// from another origin.
std::string serve_other_origin_page() {
  static SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        static const char kPage[] = "<!doctype html><title>other</title><p>other origin</p>";
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, kPage,
                                         sizeof kPage - 1);
      },
      nullptr, nullptr);
  GError* err = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::fprintf(stderr, "loopback server: %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return {};
  }
  GSList* uris = soup_server_get_uris(server);
  std::string port = uris ? std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) : "";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port.empty() ? std::string() : "http://127.0.0.1:" + port;
}

}  // namespace

int main(int argc, char** argv) {
  Observed seen;
  // Local files for the page: one inside the scope, one denied, one not an image.
  std::string dir = std::string(g_get_tmp_dir()) + "/kestrun-gui-" + std::to_string(getpid());
  g_mkdir_with_parents((dir + "/secret").c_str(), 0700);
  g_file_set_contents((dir + "/ok.png").c_str(), reinterpret_cast<const char*>(kPng), sizeof kPng,
                      nullptr);
  g_file_set_contents((dir + "/secret/no.png").c_str(), reinterpret_cast<const char*>(kPng),
                      sizeof kPng, nullptr);
  g_file_set_contents((dir + "/note.txt").c_str(), "x", 1, nullptr);
  AppConfig config;
  config.version = "0.0.1";
  config.csp = kPolicy;
  config.asset_scope.allow = {"$TEMP/**/*.png"};
  config.asset_scope.deny = {"$TEMP/**/secret/**"};
  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Kestrun";
  main_window.width = 800;
  main_window.height = 600;
  main_window.center = true;
  main_window.decorations = false;
  config.windows.push_back(main_window);

  std::shared_ptr<App> app_ref;
  auto handler = [&](Call&& call) -> bool {
    App& app = *app_ref;
    if (call.name == "local_files") {
      call.resolver.resolve(
          {dir + "/ok.png", dir + "/secret/no.png", dir + "/note.txt", dir + "/missing.png"});
    } else if (call.name == "echo") {
      call.resolver.resolve(call.body.value());
    } else if (call.name == "fail") {
      call.resolver.reject("falhou de propósito");
    } else if (call.name == "raw_length") {
      if (call.body.is_raw())
        call.resolver.resolve(call.body.bytes().size());
      else
        call.resolver.reject("expected bytes");
    } else if (call.name == "emit_event") {
      (void)app.emit_to("main", "fixture:event", R"({"n":42})");
      (void)app.emit_to("nobody", "fixture:event", R"({"n":0})");
      call.resolver.resolve(nullptr);
    } else if (call.name == "stream") {
      const json& args = call.body.value();
      auto ch = call.channel_for(args["onEvent"][std::string(kChannelKey)].get<uint64_t>());
      int count = args["count"].get<int>();
      if (!ch) {
        call.resolver.reject("no channel");
        return true;
      }
      // Answer from the producer thread, as commands do.
      std::thread([ch = *ch, count, resolver = call.resolver] {
        for (int i = 0; i < count; ++i) ch.send({{"n", i}, {"text", "linha de saída do agente"}});
        resolver.resolve(nullptr);
      }).detach();
    } else if (call.name == "fixture_report") {
      seen.report = call.body.value();
      call.resolver.resolve(nullptr);
      WindowConfig notify;
      notify.label = "notify";
      notify.url = "notify.html";
      notify.title = "Kestrun — notificações";
      notify.width = 532;
      notify.height = 10;
      notify.resizable = false;
      notify.visible = false;
      notify.transparent = true;
      notify.decorations = false;
      notify.always_on_top = true;
      notify.focus = false;
      notify.focusable = false;
      notify.skip_taskbar = true;
      auto created = app.create_window(notify);
      if (!created) std::fprintf(stderr, "notify: %s\n", created.error().c_str());
      CHECK(created.has_value());
      CHECK(!app.create_window(notify).has_value());  // one window per label
    } else if (call.name == "fixture_notify_loaded") {
      seen.notify_label = call.body.value().value("label", "");
      call.resolver.resolve(nullptr);
      // Window operations and display queries from a worker thread.
      std::thread([&app, &seen] {
        auto notify = app.get_window("notify");
        seen.monitors_ok = !app.monitors().empty() && app.primary_monitor() &&
                           app.primary_monitor()->work_area_size.width > 0;
        seen.cursor_ok = app.cursor_position().has_value();
        if (notify) {
          bool ok = notify->set_ignore_cursor_events(true).has_value() &&
                    notify->set_size({532, 120}).has_value() &&
                    notify->set_position({694, 0}).has_value() &&
                    notify->set_ignore_cursor_events(false).has_value() &&
                    notify->show().has_value();
          auto visible = notify->is_visible();
          // The window manager applies the size when it gets round to it.
          auto size = notify->inner_size();
          for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
               std::chrono::steady_clock::now() < deadline &&
               !(size && *size == PhysicalSize{532, 120});) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size = notify->inner_size();
          }
          if (size)
            std::fprintf(stderr, "notify size %lldx%lld\n", (long long)size->width,
                         (long long)size->height);
          seen.worker_show_ok =
              ok && visible && *visible && size && *size == PhysicalSize{532, 120};
        }
        app.run_on_main([&app, &seen] {
          try_from_page(app, "foreign", "about:blank", seen.foreign_answer);
          seen.other_origin = serve_other_origin_page();
          if (seen.other_origin.empty())
            seen.other_origin_answer = "no loopback server";
          else
            try_from_page(app, "other-origin", seen.other_origin + "/page.html",
                          seen.other_origin_answer);
        });
      }).detach();
    } else {
      return false;
    }
    return true;
  };

  app_ref = kestrun_gui_test::built_app(
      AppBuilder()
          .config(config)
          .assets(embedded_assets())
          .command_handler(handler)
          .setup([&](App& app) -> kestrun::Result<void> {
            auto w = app.create_window(*app.config().window("main"));
            if (!w) return kestrun::fail(w.error());
            (void)(*w)->on_window_event([&seen](Window&, const RunEvent& ev) {
              if (ev.kind == RunEvent::Kind::WindowDestroyed) seen.main_destroyed = true;
            });
            // A stuck page must not hang the test run.
            kestrun_gui_test::exit_after(app, 90);
            // Leave once the foreign page has answered.
            g_timeout_add(
                50,
                [](gpointer data) -> gboolean {
                  auto* pair = static_cast<std::pair<App*, Observed*>*>(data);
                  if (pair->second->foreign_answer.empty() ||
                      pair->second->other_origin_answer.empty())
                    return G_SOURCE_CONTINUE;
                  pair->first->exit(0);
                  delete pair;
                  return G_SOURCE_REMOVE;
                },
                new std::pair<App*, Observed*>(&app, &seen));
            return kestrun::Ok{};
          })
          .on_run_event([&](App&, const RunEvent& ev) {
            if (!ev.label.empty()) return;
            seen.events.push_back(ev.kind);
            if (ev.kind == RunEvent::Kind::ExitRequested) seen.exit_requested_code = ev.exit_code;
          })
          .build());
  if (!app_ref) return 1;
  int code = app_ref->run(argc, argv);

  const json& r = seen.report;
  std::fprintf(stderr, "report: %s\n", r.dump().c_str());
  CHECK(code == 0);
  CHECK(!r.contains("error"));
  CHECK(r.value("windowLabel", "") == "main");
  CHECK(r.value("bundledScriptRan", false));
  CHECK(r.contains("inlineScriptRan") && r["inlineScriptRan"] == false);
  CHECK(r["echo"] == json::parse(R"({"a":1,"text":"olá","list":[1,2,3]})"));
  CHECK(r["failure"] == json::parse(R"({"type":"string","value":"falhou de propósito"})"));
  CHECK(r["unknown"] == "Command no_such_command not found");
  CHECK(r["rawLength"] == 8);
  CHECK(r["event"] == json::parse(R"({"n":42})"));
  CHECK(r["channel"] == json::parse(R"({"received":10000,"inOrder":true})"));
  CHECK(r.value("csp", "") ==
        csp_with_hashes(kPolicy, embedded_assets().page_hashes("/index.html")));
  {
    // One hash for each script file of the interface.
    size_t scripts = 0;
    for (const AssetEntry& e : embedded_assets().list())
      scripts += e.path.ends_with(".js") || e.path.ends_with(".mjs");
    CHECK(scripts > 0 && embedded_assets().global_hashes().size() == scripts);
  }
  CHECK(r.value("routeFallback", false));
  CHECK(r["localFiles"] ==
        json::parse(R"([[1,67],[0,"status 403"],[0,"status 403"],[0,"status 404"]])"));
  std::string rm = "rm -rf '" + dir + "'";
  CHECK(std::system(rm.c_str()) == 0);
  CHECK(seen.notify_label == "notify");
  CHECK(seen.monitors_ok);
  CHECK(seen.cursor_ok);
  CHECK(seen.worker_show_ok);
  std::fprintf(stderr, "foreign page: %s\n", seen.foreign_answer.c_str());
  CHECK(seen.foreign_answer == "Command echo not allowed from this page");
  std::fprintf(stderr, "page from %s: %s\n", seen.other_origin.c_str(),
               seen.other_origin_answer.c_str());
  CHECK(!seen.other_origin.empty() &&
        seen.other_origin_answer == "Command echo not allowed from " + seen.other_origin);
  CHECK(seen.exit_requested_code == 0);
  CHECK(seen.main_destroyed);
  CHECK(seen.events.size() == 3);
  CHECK(!seen.events.empty() && seen.events.front() == RunEvent::Kind::Ready);
  CHECK(!seen.events.empty() && seen.events.back() == RunEvent::Kind::Exit);
  return kestrun_gui_test::checks_exit_code();
}
