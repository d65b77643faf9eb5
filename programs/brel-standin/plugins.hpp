// The stand-in's plugin commands: marketplaces cloned from local bare
// repositories and plugins recorded where the agent keeps them.
#pragma once

#include <string>
#include <vector>

// `args` follow the word "plugin". Returns the exit status.
int run_plugin_command(const std::vector<std::string>& args);
