// The fixed set of commands the web interface may call, and where each runs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrun::commands {

// dispatcher/sync: answered before the dispatcher returns, on the delivering
// thread. task: one task on the runtime, body on the task. blocking: one task
// whose body goes to the blocking pool.
enum class Mode : unsigned char { dispatcher, sync, task, blocking };

// One row of the command table. A row's position in kCommands is the command's index everywhere:
// find_command returns it, and Wiring keeps the bound body in the slot of the same number. Rows
// may be reordered, because both are derived from this table when the program is built.
struct CommandSpec {
  // Must view text that lives as long as the program, as the literals below do: the bound body
  // keeps this view, not a copy, and uses it in error texts and as the label of its blocking work.
  std::string_view name;
  // Must suit the body bound to the name. A body returning an asio::awaitable cannot answer
  // through run_here, which gives an internal error for it, so it needs a mode that runs as a
  // task. In run_task the blocking flag matters only for plain bodies; an awaitable one is awaited
  // on the task either way and has to move slow work to the pool itself, as update_check does.
  Mode mode;
};

// Change this together with the rows. It sizes kCommands, the sorted copy in table.cpp and the
// slots in Wiring. A row too many does not compile; a row too few leaves a last entry with an
// empty name and mode dispatcher, the enum's zero value. Two such entries would trip the
// duplicate-name check, but a single one would not.
inline constexpr std::size_t kCommandCount = 89;

// clang-format off
inline constexpr std::array<CommandSpec, kCommandCount> kCommands{{
  {"log_append", Mode::sync},
  {"logs_dir", Mode::sync},
  {"log_tail", Mode::blocking},
  {"brel_spawn", Mode::task},
  {"brel_write", Mode::blocking},
  {"brel_kill", Mode::blocking},
  {"brel_kill_all", Mode::task},
  {"brel_cli", Mode::blocking},
  {"brel_info", Mode::blocking},
  {"brel_paths", Mode::dispatcher},
  {"sessions_list", Mode::blocking},
  {"session_started_at", Mode::blocking},
  {"session_set_pinned", Mode::blocking},
  {"session_tail", Mode::blocking},
  {"session_transcript", Mode::blocking},
  {"session_last_messages", Mode::blocking},
  {"subagent_file_touches", Mode::blocking},
  {"approval_grants_list", Mode::blocking},
  {"approval_grants_remove", Mode::blocking},
  {"approval_grants_clear", Mode::blocking},
  {"fs_list", Mode::blocking},
  {"fs_read", Mode::blocking},
  {"fs_read_bytes", Mode::blocking},
  {"fs_stat", Mode::blocking},
  {"fs_stat_many", Mode::blocking},
  {"fs_write", Mode::blocking},
  {"fs_write_checked", Mode::blocking},
  {"fs_watch", Mode::blocking},
  {"fs_unwatch", Mode::blocking},
  {"git_status", Mode::blocking},
  {"git_diff_file", Mode::blocking},
  {"canvas_load", Mode::blocking},
  {"canvas_save", Mode::blocking},
  {"app_state_load", Mode::blocking},
  {"app_state_save", Mode::blocking},
  {"remote_relay_get", Mode::dispatcher},
  {"remote_mode_get", Mode::dispatcher},
  {"remote_respond", Mode::dispatcher},
  {"remote_pair_answer", Mode::sync},
  {"remote_status", Mode::task},
  {"remote_enable", Mode::task},
  {"remote_mode_set", Mode::task},
  {"remote_relay_set", Mode::task},
  {"remote_relay_clear", Mode::task},
  {"remote_pair_begin", Mode::task},
  {"remote_pair_cancel", Mode::task},
  {"remote_revoke", Mode::task},
  {"remote_emit", Mode::task},
  {"shared_files_list", Mode::blocking},
  {"shared_files_usage", Mode::blocking},
  {"shared_files_clear", Mode::blocking},
  {"shared_file_remove", Mode::blocking},
  {"shared_file_path", Mode::blocking},
  {"shared_file_reveal", Mode::blocking},
  {"stats_start", Mode::task},
  {"model_perf_list", Mode::blocking},
  {"stats_get", Mode::blocking},
  {"notify_caps", Mode::sync},
  {"voice_meter_stop", Mode::sync},
  {"pty_spawn", Mode::task},
  {"pty_resize", Mode::task},
  {"pty_kill", Mode::task},
  {"pty_kill_all", Mode::task},
  {"pty_write", Mode::blocking},
  {"notify_native", Mode::task},
  {"notify_push", Mode::task},
  {"notify_list", Mode::task},
  {"notify_open", Mode::task},
  {"notify_action", Mode::task},
  {"notify_command", Mode::task},
  {"notify_feedback", Mode::task},
  {"notify_dismiss", Mode::task},
  {"notify_layout", Mode::task},
  {"notify_focus", Mode::task},
  {"voice_meter_start", Mode::blocking},
  {"audio_ready", Mode::task},
  {"setup_status", Mode::blocking},
  {"setup_finish", Mode::blocking},
  {"tools_status", Mode::blocking},
  {"tools_install", Mode::blocking},
  {"tools_uninstall", Mode::blocking},
  {"import_scan", Mode::blocking},
  {"import_files", Mode::blocking},
  {"session_copy_to_app", Mode::blocking},
  {"session_copy_to_area", Mode::blocking},
  {"update_download", Mode::blocking},
  {"update_state", Mode::task},
  {"update_check", Mode::task},
  {"update_restart", Mode::task},
}};
// clang-format on

// Index into kCommands of the command named exactly `name` (bytes compared
// as they are: no trimming, no case folding). Allocates nothing.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace kestrun::commands
