// The per-conversation canvas: one opaque JSON text per conversation in
// <config_dir>/canvas/<id>.json, and the once-per-run removal of old
// canvases whose conversation's session file is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::documents::canvas {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxCanvasBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::chrono::seconds kPruneAge{7 * 24 * 3600};
inline constexpr std::chrono::seconds kPruneDelay{20};

// <config_dir>/canvas.
fs::path canvas_dir();

// Whether `id` may name a canvas: 1 to 128 bytes of A-Z a-z 0-9 . _ -,
// without "..".
bool valid_id(std::string_view id);

// <folder>/<id>.json, or "id de conversa inválido: <id>".
CmdResult<fs::path> canvas_file(const fs::path& folder, std::string_view id);

// Command canvas_save(sessionId, json): null.
CmdResult<void> canvas_save(const std::string& session_id, const std::string& json);
// Command canvas_load(sessionId): the stored text, or null without a file.
CmdResult<nlohmann::json> canvas_load(const std::string& session_id);

struct PruneReport {
  bool skipped = false;      // a sessions folder could not be opened: nothing removed
  std::size_t pruned = 0;    // canvas files removed (or already gone)
  std::size_t sessions = 0;  // live conversation ids found
};

// One prune pass without waiting or logging: removes <canvas_folder>/<id>.json
// older than 7 days (against `now`) when no "<id>.jsonl" lies one level below
// any of `sessions_folders`. Nothing is removed when no live id is found.
PruneReport prune_canvases_in(const fs::path& canvas_folder,
                              const std::vector<fs::path>& sessions_folders,
                              std::chrono::system_clock::time_point now);

// The sessions folders of both agent folders, in the order they are read.
std::vector<fs::path> sessions_folders();

// The start-up thread's body: waits 20 seconds, prunes once and logs
// "canvas.prune" (or the warning "canvas.prune.skipped").
void prune_canvases();

// Starts prune_canvases() on a detached thread.
void start_canvas_prune_thread();

}  // namespace kestrun::documents::canvas
