// What the stand-in takes from its environment: the test switches and the
// agent's data folder as the application points it out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace standin {

// A variable's value, or none when it is unset or empty.
std::optional<std::string> env_value(const char* name);

// An integer variable, or `fallback` when it is unset, empty or not a number.
long long env_int(const char* name, long long fallback);

// The agent's configuration folder: NOX_CONFIG_DIR (under HOME when
// relative), else ~/.brel.
std::filesystem::path config_dir();

// NOX_CODING_AGENT_DIR, else <config_dir>/agent.
std::filesystem::path agent_dir();

// BREL_STANDIN_SESSION_AT_FIRST_PROMPT=1: a new session's file is written
// only once its first prompt arrives.
bool session_at_first_prompt();

// BREL_STANDIN_REQUEST_LOG: a file that gets a line for each request,
// "<type>\t<session|no-session>", so tests see which requests reached which kind
// of process.
void log_request(const std::string& type, bool no_session);

// BREL_STANDIN_EXIT_CODE: the status the stand-in ends with.
int exit_code();

// The pause between streamed deltas (BREL_STANDIN_DELAY_MS, demo pacing).
void pace();

}  // namespace standin
