// Reading the entries of one session file for its trace: each line that is
// a JSON object becomes a small record of what it contributes, so the file's
// bytes can go before the active branch and the spans are worked out.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/core/result.hpp"
#include "src/stats/files.hpp"
#include "src/stats/trace.hpp"

namespace kestrun_lib::stats::trace_reading {

// What one branch entry contributes, pulled out of its line so the bytes can
// be dropped before the branch is known.
struct ExitEvent {
  std::vector<std::string> pending;
  std::optional<double> time;
  std::string label;
};
struct ToolStartEvent {
  std::string call_id;
  std::optional<double> time;
  std::optional<std::string> detail;
};
struct PromptEvent {
  std::optional<double> ts;  // the message's own number "timestamp"
  std::string text;
};
struct AsyncResultEvent {
  std::optional<double> ts;
  std::vector<std::string> job_ids;
};
struct CallItem {
  std::string id, name;
  std::optional<std::string> args;
};
struct AssistantEvent {
  std::optional<double> ts, dur, done, tokens, cost, ttft;
  std::optional<std::string> model;
  std::optional<std::string> detail;
  bool is_error = false;
  std::vector<CallItem> calls;
};
struct LinkItem {
  std::optional<double> duration_ms;
  std::string id;
  std::optional<std::string> agent, task;
};
struct ToolResultEvent {
  std::optional<double> ts;
  std::string call_id;
  bool is_error = false;
  std::string tool_name;
  std::optional<std::string> running_job;
  std::vector<LinkItem> links;
};
struct MarkerEvent {
  std::string kind, label;
};
using Event = std::variant<std::monostate, ExitEvent, ToolStartEvent, PromptEvent, AsyncResultEvent,
                           AssistantEvent, ToolResultEvent, MarkerEvent>;

struct Entry {
  std::string id;
  std::optional<std::string> parent;
  std::optional<double> time;
  Event event;
};

struct Header {
  std::optional<std::string> agent, init_model, cwd, header_title, entry_title;
  std::optional<double> started_at;
};

// A deque: entries are never moved as the list grows, and a long session has
// hundreds of thousands of them.
using Entries = std::deque<Entry>;

// The header fields and the entries with an id, in file order, of the JSON
// Lines in `bytes` (lines that are not JSON objects are skipped).
void read_session_entries(std::string_view bytes, Header& header, Entries& entries);

// The same from the file at `path`, gunzipped when its name ends with ".gz".
// A plain file is read through a window of whole lines, never held whole.
Result<void, FileError> read_session_file(const std::filesystem::path& path, Header& header,
                                          Entries& entries);

// The track of one session file from its entries (the spans' side).
TraceTrack track_from_entries(Header header, Entries entries, std::string track_id,
                              std::optional<std::string> parent_id, double unpriced,
                              std::string file);

// A token count as markers show it: 120000 gives "120k", 999 "999", none "?".
std::string token_count_of(std::optional<double> x);

// Whether the text holds a character that is not white space.
bool has_non_space(std::string_view s);

}  // namespace kestrun_lib::stats::trace_reading
