// Set-up the GUI test programs share around their application: the build,
// and a deadline after which a stuck run ends as a failure instead of holding
// the test run.
#pragma once

#include <glib.h>

#include <cstdio>
#include <memory>

#include "shell/gtk/app.hpp"

namespace kestrun_gui_test {

// The built application, or null once the reason it could not be built is
// printed.
inline std::shared_ptr<kestrun::shell::App> built_app(
    const kestrun::Result<std::shared_ptr<kestrun::shell::App>>& built) {
  if (built) return *built;
  std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
  return nullptr;
}

// Ends the application with code 3 once `seconds` have passed.
inline void exit_after(kestrun::shell::App& app, unsigned seconds) {
  g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        std::fprintf(stderr, "FAILED: timed out\n");
        static_cast<kestrun::shell::App*>(data)->exit(3);
        return G_SOURCE_REMOVE;
      },
      &app);
}

}  // namespace kestrun_gui_test
