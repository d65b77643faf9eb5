// The clean environment of every child process: when the application runs
// from an AppImage, the launcher's variables and the entries under its mount
// must not reach the programs it starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/child.hpp"

namespace kestrun {

// Changes to apply, in order, to an inherited environment; sorted by name.
using ChildEnv = std::vector<EnvChange>;

// Builds the process-wide ChildEnv once; concurrent first callers wait for it.
void clean_child_env_init();
// The process-wide list (builds it first when needed).
const ChildEnv& child_env();
// The one-time builder, from the current process environment, the variables
// of set_own_variable removed.
ChildEnv clean_child_env();
// The same rule over a given snapshot of NAME/value pairs, in order.
ChildEnv clean_child_env_from(const std::vector<std::pair<std::string, std::string>>& vars);
// Sets NAME to VALUE in the program's own environment for a library it loads
// that reads the setting only from there (the web engine's processes inherit
// it), unless the user set NAME already, in which case theirs stays. Children
// get their environment without a variable set here. Call while the program
// has a single thread, before the first child_env().
void set_own_variable(const char* name, const char* value);
// Appends ChildEnv to the command's changes; call right after creating the
// command, before the spawner's own variables.
void apply_child_env(ChildCommand& cmd);

// Pieces the start-up fixes of the process's own environment share.
// TEXT without its trailing slashes.
std::string_view trim_trailing_slashes(std::string_view text);
// Whether PATH, trailing slashes ignored, is MOUNT (without trailing slash)
// or below it; an empty PATH never is.
bool path_under_mount(std::string_view path, std::string_view mount);
// The entries of a colon-separated list, empty ones included.
std::vector<std::string_view> split_path_list(std::string_view list);

}  // namespace kestrun
