// One wiring function per module, each in src/commands/<module>_commands.cpp,
// binding that module's bodies by command name. wire_all_commands() calls
// them all.
#pragma once

#include "src/commands/wiring.hpp"

namespace kestrun_lib::commands {

// brel_paths
void wire_app_commands(Wiring& w);

// log_append, logs_dir, log_tail
void wire_log_commands(Wiring& w);

// remote_*
void wire_remote_commands(Wiring& w);

// notify_*, voice_meter_*, audio_ready
void wire_notify_commands(Wiring& w);

// brel_spawn, brel_write, brel_kill*, brel_cli, brel_info
void wire_brel_commands(Wiring& w);

// sessions_*, session_*, subagent_file_touches
void wire_session_commands(Wiring& w);

// fs_* (but watching), canvas_*, app_state_*, approval_grants_*
void wire_fs_commands(Wiring& w);

// fs_watch, fs_unwatch, git_status, git_diff_file
void wire_fs_watch_git_commands(Wiring& w);

// stats_start, stats_get, model_perf_list
void wire_stats_commands(Wiring& w);

// shared_files_*, shared_file_*
void wire_shared_files_commands(Wiring& w);

// update_state, update_check, update_download, update_restart
void wire_update_commands(Wiring& w);

}  // namespace kestrun_lib::commands
