// "/api/session/trace": the timeline of one session file and of every
// sub-agent and advisor session file below it, with a summary and an etag.
// Each file becomes one track: model requests, tool calls, background jobs,
// turns and sub-agent runs as spans, and a few point markers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "src/stats/files.hpp"

namespace kestrun::stats {

namespace fs = std::filesystem;

// The texts of one track's spans, copied into blocks that never move: a
// long session has hundreds of thousands of spans, and a few strings of
// their own each would cost an allocation apiece and most of their memory.
class TraceTexts {
 public:
  std::string_view add(std::string_view text) { return join({text}); }
  // The parts one after the other, as one text.
  std::string_view join(std::initializer_list<std::string_view> parts);

 private:
  char* room(std::size_t bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t left_ = 0;
};

// A span's texts are views of its track's TraceTexts (or of literals).
struct TraceSpan {
  std::optional<double> tokens, cost, ttft;
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> detail, entry_id, model, tool_call_id, child_track_id;
  std::string_view kind;  // "model", "tool", "background", "turn", "subagent"
  double start = 0;
  double end = 0;
  bool is_error = false;
  bool unterminated = false;
};

struct TraceMarker {
  std::string kind;  // "session_exit", "compaction", "mode_change", "model_change", "reset"
  double time = 0;
  std::string label;
};

// A sub-agent task result recorded by the parent; `id` is the stem of the
// sub-agent's session file.
struct SubagentLink {
  std::optional<double> duration_ms;
  std::string id;
  std::string entry_id;
  std::optional<std::string> agent, task;
  double time = 0;
};

struct TraceTrack {
  std::optional<double> started_at, first_span_start, last_span_end;
  std::string id, label, file;
  TraceTexts texts;  // the spans' texts
  std::vector<TraceSpan> spans;
  std::vector<TraceMarker> markers;
  std::vector<SubagentLink> subagent_links;
  std::optional<std::string> parent_id, agent, model, cwd, title;
  double request_count = 0;
  double tool_call_count = 0;
  double unpriced = 0;
};

// White-space runs become one space, ends trimmed; longer than `max_units`
// UTF-16 code units: cut before the unit that would reach the limit, "…" added.
std::string clip_text(std::string_view text, std::size_t max_units);

// A token count as shown on markers: 120000 → "120k", 999 → "999", else "?".
std::string token_count_text(const nlohmann::json* value);

// Shortest round-trip decimal, no exponent, no ".0" on whole values.
std::string plain_number_text(double x);

// Sorts by start, then end (IEEE total order), stable.
void sort_spans(std::vector<TraceSpan>& spans);

// One track from the bytes of a session file (JSON Lines; lines that are not
// JSON objects are skipped). Never fails. The bytes are released as soon as
// the entries are read, before the spans are made.
TraceTrack build_session_track(std::string bytes, std::string track_id,
                               std::optional<std::string> parent_id, double unpriced,
                               std::string file);

struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};
using VisitedSet = std::unordered_set<fs::path, PathHash>;

// Whether an errno of a path lookup means that nothing is there.
bool errno_not_found(int err);

// Reads `path` and its sub-session files depth first into `tracks`. The index
// of the file's track; none when the file does not exist or was visited;
// a file-system error of any other kind.
Result<std::optional<std::size_t>, FileError> collect_session_tracks(
    const fs::path& path, const std::string& track_id, const std::optional<std::string>& parent_id,
    unsigned depth, VisitedSet& visited, std::vector<TraceTrack>& tracks, sqlite3* db);

// Every session file of up to seven levels of sub-session folders below the
// session file `path_text`, with its modification time; "" without a folder.
std::string subsession_signature(std::string_view path_text, unsigned depth);

// The reply of "/api/session/trace" for the `file` parameter, already written
// as reply text (raw_reply), or a finished statistics error text. `db` may be
// null (no statistics database).
Result<nlohmann::json, std::string> session_trace(sqlite3* db, const fs::path& sessions_dir,
                                                  std::string_view file);

}  // namespace kestrun::stats
