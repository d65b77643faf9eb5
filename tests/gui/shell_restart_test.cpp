// restart(): the exit handling runs (Exit observed), then the same program
// starts again in this process with the same arguments.
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/app.hpp"

using namespace kestrun::shell;

// Up to three passes go through this function. Without an argument it executes itself with
// "--keep-me"; that pass builds the application and calls restart(); the pass after it finds the
// marker variable and gives the verdict.
int main(int argc, char** argv) {
  const char* marker = std::getenv("KESTRUN_TEST_RESTART_MARKER");
  if (marker) {
    // The second run: the first must have seen Exit and kept the argument.
    bool ok =
        g_file_test(marker, G_FILE_TEST_EXISTS) && argc == 2 && std::string(argv[1]) == "--keep-me";
    g_unlink(marker);
    if (!ok) std::fprintf(stderr, "FAILED: restarted without the exit handling or arguments\n");
    return ok ? 0 : 1;
  }
  if (argc != 2) {
    char* args[] = {argv[0], const_cast<char*>("--keep-me"), nullptr};
    // execv returns only on failure, so reaching the next line is an error.
    execv("/proc/self/exe", args);
    return 1;
  }
  std::string stamp = std::string(g_get_tmp_dir()) + "/kestrun-restart-" + std::to_string(getpid());
  // The environment survives the restart, so it tells the next pass both that it is the second run
  // and where the marker file is.
  setenv("KESTRUN_TEST_RESTART_MARKER", stamp.c_str(), 1);
  unsetenv("APPIMAGE");
  auto built = AppBuilder()
                   .setup([](App& app) -> kestrun::Result<void> {
                     WindowConfig w;
                     w.label = "main";
                     w.url = "about:blank";
                     auto win = app.create_window(w);
                     if (!win) return kestrun::fail(win.error());
                     app.restart();
                     return kestrun::Ok{};
                   })
                   .on_run_event([&](App&, const RunEvent& ev) {
                     // Written on Exit alone, so the file is missing if the restart skips the exit
                     // handling.
                     if (ev.kind == RunEvent::Kind::Exit)
                       g_file_set_contents(stamp.c_str(), "exit", -1, nullptr);
                   })
                   .build();
  if (!built) return 1;
  (*built)->run(argc, argv);
  // A successful restart replaces the process, so getting here means failure.
  std::fprintf(stderr, "FAILED: restart returned\n");
  return 1;
}
