// One wiring function per room, each in src/commands/<room>_commands.cpp,
// binding that room's bodies by command name. wire_all_commands() calls
// them all. A new room adds its file here and a call in dispatcher.cpp.
#pragma once

#include "src/commands/wiring.hpp"

namespace kestrun::commands {

// log_append, logs_dir, log_tail
void wire_log_commands(Wiring& w);

// remote_*, shared_files_*, shared_file_*
void wire_remote_commands(Wiring& w);

// notify_*
void wire_notify_commands(Wiring& w);

// voice_meter_*, audio_ready
void wire_voice_commands(Wiring& w);

// brel_*, approval_grants_*
void wire_agent_commands(Wiring& w);

// sessions_*, session_*, subagent_file_touches
void wire_sessions_commands(Wiring& w);

// fs_*, git_*
void wire_workspace_commands(Wiring& w);

// canvas_*, app_state_*
void wire_documents_commands(Wiring& w);

// stats_start, stats_get, model_perf_list
void wire_stats_commands(Wiring& w);

// pty_spawn, pty_write, pty_resize, pty_kill, pty_kill_all
void wire_terminal_commands(Wiring& w);

// setup_status, setup_finish, session_copy_to_area, session_copy_to_app,
// update_state, update_check, update_download, update_restart
void wire_setup_commands(Wiring& w);

// tools_status, tools_uninstall
void wire_tools_commands(Wiring& w);

}  // namespace kestrun::commands
