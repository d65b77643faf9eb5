// The clean environment of every child process: when the application runs
// from an AppImage, the launcher's variables and the entries under its mount
// must not reach the programs it starts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/core/process/child.hpp"

namespace kestrun_lib {

// Changes to apply, in order, to an inherited environment; sorted by name.
using ChildEnv = std::vector<EnvChange>;

// Builds the process-wide ChildEnv once; concurrent first callers wait for it.
void clean_child_env_init();
// The process-wide list (builds it first when needed).
const ChildEnv& child_env();
// The one-time builder, from the current process environment.
ChildEnv clean_child_env();
// The same rule over a given snapshot of NAME/value pairs, in order.
ChildEnv clean_child_env_from(const std::vector<std::pair<std::string, std::string>>& vars);
// Appends ChildEnv to the command's changes; call right after creating the
// command, before the spawner's own variables.
void apply_child_env(ChildCommand& cmd);

}  // namespace kestrun_lib
