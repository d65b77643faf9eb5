#include "src/desktop/startup.hpp"

#include <gdk/gdk.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/build_stamp.hpp"
#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "core/process/child_env.hpp"
#include "core/process/envfix.hpp"
#include "core/process/file_limit.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "shell/bridge/launcher.hpp"
#include "shell/bridge/local_files.hpp"
#include "shell/bridge/permissions.hpp"
#include "shell/gtk/plugins/standard.hpp"
#include "shell/gtk/webkit_tuning.hpp"
#include "src/agent/processes.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/desktop/glib_log.hpp"
#include "src/desktop/memory_trim.hpp"
#include "src/desktop/notify_gnome.hpp"
#include "src/desktop/notify_windows.hpp"
#include "src/desktop/webview_native.hpp"
#include "src/desktop/window_mode.hpp"
#include "src/documents/canvas.hpp"
#include "src/notify/state.hpp"
#include "src/remote/e2e_lan_address.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/state.hpp"
#include "src/setup/update.hpp"
#include "src/terminal/registry.hpp"
#include "src/voice/audio_warm.hpp"
#include "src/voice/voice_meter.hpp"

namespace kestrun::desktop {

using kestrun::shell::App;
using kestrun::shell::RunEvent;

namespace {

constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; media-src 'self' blob:; img-src 'self' asset: http://asset.localhost data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; worker-src "
    "'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// Events from commands go to the application's windows while it exists.
class AppEvents final : public kestrun::shell::EventSink {
 public:
  explicit AppEvents(std::weak_ptr<App> app) : app_(std::move(app)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (auto a = app_.lock()) a->emit(event, std::move(payload_json));
  }
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload_json) override {
    auto a = app_.lock();
    if (!a) return fail("the application is shutting down");
    return a->emit_to(window, event, std::move(payload_json));
  }

 private:
  std::weak_ptr<App> app_;
};

std::string word(bool b) {
  return b ? "true" : "false";
}

void log_info(std::string_view target, std::string text) {
  KLOG_AT(log::Level::info, target, text);
}
void log_warn(std::string_view target, std::string text) {
  KLOG_AT(log::Level::warn, target, text);
}

// Detached helper threads of the setup hook; an unnamed one that cannot be
// started stops the process.
template <class F>
void spawn_or_die(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

void log_migration(const setup::MigrationReport& report) {
  log_info("kestrun_lib", "migrate " + setup::migration_summary(report));
  for (const auto& problem : setup::migration_problems(report))
    log_warn("kestrun_lib", "migrate.problem " + problem);
}

// The banner window and the desktop's notification service, for the centre's
// commands; attached before the loop runs, so before any command.
void attach_notification_desktop(const std::shared_ptr<App>& app,
                                 const std::shared_ptr<GnomeNotifications>& service) {
  notify::Desktop desktop;
  desktop.windows = std::make_shared<ShellNotifyWindows>(app);
  desktop.notifications = service;
  app->state<notify::NotifyState>().attach(std::move(desktop));
}

void subscribe_notification_signals(App& app) {
  auto bus = session_bus();
  if (!bus) {
    log_warn("kestrun_lib::notify", "notify.gnome.subscribe.failed error=" + bus.error());
    return;
  }
  // The subscription, the owner watch and the connection live until the
  // process ends; the signals arrive on this (the main) thread.
  auto service = app.state<notify::NotifyState>().desktop();
  auto gnome = std::dynamic_pointer_cast<GnomeNotifications>(service.notifications);
  if (!gnome) return;
  gnome->subscribe(*bus, {std::make_shared<AppEvents>(app.shared_from_this()), service.windows});
}

setup::InstallMode decide_and_log_install_mode() {
  setup::InstallMode mode = setup::decide_install_mode(setup::install_inputs_from_env());
  log_info("kestrun_lib::update", "update.mode " + setup::describe(mode));
  return mode;
}

// The update flow restarts and ends the application through this.
class ShellAppControl final : public setup::AppControl {
 public:
  explicit ShellAppControl(std::weak_ptr<App> app) : app_(std::move(app)) {}
  void restart() override {
    if (auto a = app_.lock()) a->restart();
  }
  void exit(int code) override {
    if (auto a = app_.lock()) a->exit(code);
  }

 private:
  std::weak_ptr<App> app_;
};

void start_audio_warm() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "audio-warm");
      voice::audio_warm::run();
    }).detach();
  } catch (const std::system_error& e) {
    log_warn("kestrun_lib::audio_warm", "audio.warm.failed " + os_error_text(e.code()));
    voice::audio_warm::set_finished();
  }
}

// The shared-file store's pruning runs here once that store exists.

// ---- the configuration thread ----

struct ConfigJob {
  kestrun::shell::AppConfig config;
  bool failed = false;
};

void* build_config(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  try {
    job->config = app_config();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

kestrun::shell::AppConfig config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    _exit(1);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application configuration failed during its creation\n");
    _exit(1);
  }
  return std::move(job.config);
}

}  // namespace

kestrun::shell::AppConfig app_config() {
  kestrun::shell::AppConfig c;
  c.product_name = "Kestrun";
  c.version = std::string(build_stamp::version());
  c.identifier = kAppIdentifier;
  c.csp = kCsp;
  c.window_icon = kestrun::shell::program_window_icon();

  kestrun::shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kestrun";
  main.width = 1440;
  main.height = 900;
  main.min_width = 1100;
  main.min_height = 700;
  main.center = true;
  main.decorations = false;  // the interface draws its own title bar
  main.transparent = true;   // the window mode decides when it opens the window
  main.visible = true;
  main.resizable = true;
  main.focus = true;
  main.focusable = true;
  c.windows.push_back(std::move(main));

  // Only images, only under the home and temporary folders; never keys,
  // thumbnails or the agents' databases.
  c.asset_scope = kestrun::shell::standard_asset_scope();
  return c;
}

bool single_instance_wanted() {
  return !env_nonempty("KESTRUN_STATE_DIR").has_value();
}

void on_second_instance(App& app, std::vector<std::string>, std::string) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

Result<void> setup_app(App& app, setup::MigrationReport report) {
  auto log_dir = log::default_log_dir();
  if (!log_dir) return fail(log_dir.error());
  if (auto r = log::install(*log_dir); !r) return fail(r.error());

  const std::string version = app.config().version;
  log_info("kestrun_lib", "app.start version=" + version);
  // Phones and the relay server's clients hold descriptors too; the session's
  // soft limit (often 1,024) would let them starve the program's own files.
  log_info("kestrun_lib", "app.files limit=" + file_limit_text(raise_file_limit()));
  log_migration(report);

  if (auto r = window_mode::create_main_window(app); !r) return fail(r.error());

  GdkDisplay* display = gdk_display_get_default();
  const bool wayland =
      display && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
  notify::banner_window.store(!wayland);
  log_info("kestrun_lib::notify",
           "notify.init wayland=" + word(wayland) + " banner_window=" + word(!wayland));

  subscribe_notification_signals(app);

  std::error_code ec;
  if (fs::is_regular_file(remote::enabled_file(), ec)) {
    remote::spawn_task(app.states(), std::make_shared<AppEvents>(app.shared_from_this()));
  }

  setup::InstallMode mode = decide_and_log_install_mode();
  // A package downloaded by an earlier run is never reused.
  if (auto dir = setup::update_download_dir()) (void)setup::remove_path(*dir);
  setup::UpdateServices services;
  services.app = std::make_shared<ShellAppControl>(app.weak_from_this());
  (void)app.manage(std::make_shared<setup::Updates>(std::move(mode), version, std::move(services)));

  start_audio_warm();
  spawn_or_die(&documents::canvas::prune_canvases);
  spawn_or_die(&shared_files::prune);
  start_memory_trim();
  return Ok{};
}

void on_run_event(App& app, const RunEvent& event) {
  using Kind = RunEvent::Kind;
  if (event.kind == Kind::Exit) {
    app.state<agent::Registry>().kill_all();
    app.state<terminal::PtyRegistry>().kill_all();
    // Phones hear "shutdown"; no tunnel program outlives the application.
    remote::stop_host(app.state<remote::Remote>());
    voice::voice_meter::stop();
    if (log::sink_set()) (void)log::flush_wait(std::chrono::seconds(1));
    return;
  }
  if (event.kind == Kind::WindowDestroyed && event.label == "main") {
    voice::voice_meter::stop();
    if (auto notify_window = app.get_window("notify")) (void)notify_window->destroy();
  }
}

void run(int argc, char** argv, const kestrun::shell::AssetTable& assets) {
  ignore_sigpipe();
  // Before GTK says anything; records reach app.log once the setup hook opens it.
  install_glib_log_writer();
  fix_process_env();
  kestrun::shell::prepare_web_process_environment();
  kestrun::shell::prepare_host_javascript();
  // The runtime's workers, the blocking pool and the readers of each agent
  // would each get an allocation arena of their own; for a program that
  // mostly waits, two arenas hold the same work with far less memory kept.
  // Set while the process still has a single thread.
  mallopt(M_ARENA_MAX, 2);
  auto report = std::make_shared<setup::MigrationReport>(setup::migrate_legacy_data_at_start());

  kestrun::shell::AppBuilder builder;
  if (single_instance_wanted()) builder.single_instance(&on_second_instance);
  // Plugins in this order: "opener", ours, "dialog", "updater"; then the
  // window controls, zoom and application facts, and the permission guard.
  auto access = std::make_shared<const kestrun::shell::CommandAccess>(
      kestrun::shell::standard_permissions(),
      std::vector<std::string>{std::string(kestrun::shell::kAppOrigin)});
  clean_child_env_init();
  std::vector<kestrun::shell::LaunchEnvChange> launch_env;
  for (const auto& change : child_env()) launch_env.push_back({change.name, change.value});
  kestrun::shell::set_launcher(kestrun::shell::desktop_launcher(std::move(launch_env)));
  // Shared files are revealed through the opener's launcher like any other.
  shared_files::set_reveal_launcher(
      [](const fs::path& path) { return kestrun::shell::reveal_item_in_dir(path); });
  builder.plugin(kestrun::shell::opener_plugin(access));
  builder.plugin(webview_native::plugin());
  builder.plugin(kestrun::shell::dialog_plugin());
  builder.plugin(kestrun::shell::updater_plugin(setup::updater_settings()));
  builder.plugin(kestrun::shell::window_plugin());
  builder.plugin(kestrun::shell::webview_plugin());
  builder.plugin(kestrun::shell::app_plugin(std::string(setup::bundle_type_text())));
  builder.plugin_guard(access->guard());

  // The dispatcher needs the application's own state registry and windows,
  // so it is bound once the application exists; no call can come before.
  auto dispatcher = std::make_shared<std::shared_ptr<commands::Dispatcher>>();
  builder.command_handler([dispatcher](kestrun::shell::Call&& call) {
    const auto& d = *dispatcher;
    return d && d->dispatch_command(call);
  });
  builder.setup([report](App& app) -> Result<void> {
    setup::MigrationReport r = std::move(*report);
    return setup_app(app, std::move(r));
  });
  builder.on_run_event(&on_run_event);
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  builder.automation(automation);

  builder.config(config_on_big_stack()).assets(assets);
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "error while building the application: %s\n", built.error().c_str());
    _exit(1);
  }
  std::shared_ptr<App> app = *built;
  commands::register_managed_states(app->states());
  // Real-window tests put the local-network listener on a loopback address.
  if (automation) {
    if (const char* lan = std::getenv(remote::kE2eLanAddressVariable)) {
      app->state<remote::Remote>().options->find_lan_ip = remote::e2e_find_lan_ip(lan);
      log_info(remote::kLogTarget,
               std::string("remote: local-network address from ") + remote::kE2eLanAddressVariable);
    }
  }
  attach_notification_desktop(app, std::make_shared<GnomeNotifications>());
  // Not owning: the application lives until the process ends.
  std::shared_ptr<kestrun::shell::StateRegistry> states(std::shared_ptr<void>(), &app->states());
  *dispatcher = commands::Dispatcher::with_all_commands(
      commands::make_context(std::move(states), std::make_shared<AppEvents>(app)));

  int code = app->run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Skip static teardown: runtime and helper threads may still be running.
  _exit(code);
}

}  // namespace kestrun::desktop
