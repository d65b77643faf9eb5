// Single instance: a second start hands its arguments and folder to the
// running application, which gets them in its handler; the second start ends
// without setting anything up.
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "gui_app.hpp"
#include "shell/gtk/app.hpp"

using namespace kestrun::shell;

// The same program plays both parts. Started plainly, it becomes the first instance: its setup
// opens a window and spawns a copy of itself with "--second", the single-instance handler records
// what that copy sent and closes the window, and the checks run once run() has returned. The copy
// returns early with an exit code that the first instance reads through waitpid. The recording
// variables are captured by reference, so they must outlive run().
int main(int argc, char** argv) {
  const bool second = argc > 1 && std::string(argv[1]) == "--second";
  AppConfig config;
  config.identifier = "dev.kestrun.shelltest.instance";
  std::vector<std::string> handed_args;
  std::string handed_cwd;
  bool setup_ran = false;
  std::vector<RunEvent> events;
  GPid child = 0;

  auto application = kestrun_gui_test::built_app(
      AppBuilder()
          .config(config)
          .single_instance([&](App& app, std::vector<std::string> args, std::string cwd) {
            handed_args = std::move(args);
            handed_cwd = std::move(cwd);
            // Closing the last window ends the application too.
            if (auto main = app.get_window("main")) (void)main->close();
          })
          .on_run_event([&](App&, const RunEvent& ev) { events.push_back(ev); })
          .setup([&](App& app) -> kestrun::Result<void> {
            setup_ran = true;
            if (second) {  // no session bus: every start is a first start
              app.exit(10);
              return kestrun::Ok{};
            }
            WindowConfig w;
            w.label = "main";
            w.url = "about:blank";
            w.visible = true;
            auto win = app.create_window(w);
            if (!win) return kestrun::fail(win.error());
            // The argument with a space in it shows that arguments arrive whole, neither split nor
            // joined. The program path travels as the first entry, which is why three arguments
            // are expected below.
            char* args[] = {argv[0], const_cast<char*>("--second"), const_cast<char*>("outro arg"),
                            nullptr};
            GError* err = nullptr;
            // A null working directory makes the child inherit this process's folder, and the
            // no-reap flag keeps its exit status available for waitpid.
            if (!g_spawn_async(nullptr, args, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                               &child, &err)) {
              std::string msg = err->message;
              g_error_free(err);
              return kestrun::fail(msg);
            }
            kestrun_gui_test::exit_after(app, 60);
            return kestrun::Ok{};
          })
          .build());
  if (!application) return 1;
  int code = application->run(argc, argv);
  // The copy stops here, since the recordings it would check belong to the first instance. A setup
  // that ran yields 10 whatever run() returned, so it can't pass as a clean handover.
  if (second) return setup_ran ? 10 : code;

  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };
  // If no child was spawned, -1 stays in place; WIFEXITED is false for it, so the check fails.
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  check(code == 0, "the first instance exits with 0");
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "the second start ends with 0 and sets nothing up");
  check(handed_args.size() == 3 && handed_args[1] == "--second" && handed_args[2] == "outro arg",
        "the second start's arguments are handed over");
  std::vector<RunEvent::Kind> kinds;
  for (auto& ev : events) kinds.push_back(ev.kind);
  // Gives the index of the first event of a kind, or the size of the list when there is none. With
  // four events in order the indexes are 0, 1, 2 and 3, and 3 equals 4 - 1. A missing kind gets 4
  // and breaks one of the comparisons.
  auto at = [&](RunEvent::Kind k) {
    return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
  };
  using K = RunEvent::Kind;
  check(at(K::WindowCloseRequested) < at(K::WindowDestroyed) &&
            at(K::WindowDestroyed) < at(K::ExitRequested) && at(K::ExitRequested) < at(K::Exit) &&
            at(K::Exit) == long(kinds.size()) - 1,
        "close, destroyed, exit requested, exit");
  for (auto& ev : events)
    if (ev.kind == K::ExitRequested)
      check(!ev.exit_code, "no exit code when the last window closes");
  char cwd[4096];
  check(getcwd(cwd, sizeof cwd) && handed_cwd == cwd, "the second start's folder is handed over");
  return failures ? 1 : 0;
}
