// The application's start-up, setup hook and life cycle: `run` fixes the
// environment, migrates legacy data, assembles the GTK application (plugins,
// managed states, command dispatcher, configuration) and runs its loop;
// `setup_app` brings up the log, the main window and the background work;
// `on_run_event` stops everything at exit.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/gtk/app.hpp"
#include "src/setup/migrate.hpp"

namespace kestrun::desktop {

// The built-in configuration: identity, the "main" window's declaration, the
// pages' security policy and the local-file scope.
kestrun::shell::AppConfig app_config();

// The program's main: never returns; the process ends with the loop's exit
// code. `assets` is the embedded interface.
[[noreturn]] void run(int argc, char** argv, const kestrun::shell::AssetTable& assets);

// Once, on the main thread, when the loop is ready. An error ends the program
// with "Failed to setup app: " and the error.
Result<void> setup_app(kestrun::shell::App& app, setup::MigrationReport report);

// Exit: agents, terminals, remote host and level meter stopped, then the log
// flushed (up to 1 s). "main" destroyed: level meter stopped, "notify" closed.
void on_run_event(kestrun::shell::App& app, const kestrun::shell::RunEvent& event);

// A later start of the program: the running instance brings "main" back.
void on_second_instance(kestrun::shell::App& app, std::vector<std::string> args, std::string cwd);

// Whether this start registers the single-instance handling: only without a
// non-empty KESTRUN_STATE_DIR.
bool single_instance_wanted();

}  // namespace kestrun::desktop
