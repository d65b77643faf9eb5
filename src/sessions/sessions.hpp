// The agent's session files (JSON Lines): headers, listing, pins, entries and
// their messages, tail, transcript and the files touched by sub-agents. Every
// reader here only reads the agent's files; pins are the one thing written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/files/line_reader.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::sessions {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- Session folders and headers ----

// "app": the program's own agent folder; "windows": the terminal agent's.
enum class SessionSource { App, Windows };
std::string_view source_name(SessionSource source);
std::optional<SessionSource> parse_source(std::string_view name);

// brel_config_dir()/"agent", none when that folder is our own dot-directory.
std::optional<fs::path> windows_agent_dir();
// The agent folder of a source (none for "windows" without its folder).
std::optional<fs::path> source_agent_dir(SessionSource source);

// One line read as a header (or title) entry.
struct Header {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> timestamp;
  std::optional<std::string> parent_session;
};
std::optional<Header> parse_header_line(std::string_view line);

struct HeaderInfo {
  std::optional<int64_t> started_at;
  std::string id;
  std::string cwd;
  std::string title;
  std::optional<std::string> parent_session;
};

struct SessionSummary {
  std::string path;
  std::string id;
  std::string cwd;
  std::string title;
  std::optional<std::string> parent_session;
  std::optional<std::string> first_prompt;
  uint64_t started_at = 0;
  uint64_t updated_at = 0;
  uint64_t size_bytes = 0;
  SessionSource source = SessionSource::App;
  bool pinned = false;
};
json to_json(const SessionSummary& summary);
// The same object as JSON text, keys in the listing's order.
void append_summary(std::string& out, const SessionSummary& summary);

std::optional<HeaderInfo> parse_session_header(std::string_view first, std::string_view second);
std::optional<HeaderInfo> read_session_header(const fs::path& path);
// ISO-8601 date-time read at fixed positions as UTC; none before 1970.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);
std::optional<SessionSummary> summarize_session_file(const fs::path& path, SessionSource source);
std::vector<SessionSummary> read_session_summary(const fs::path& root, SessionSource source);

// ---- Pins ----

std::vector<std::string> read_pins(const fs::path& agent_folder);
void apply_pins(const fs::path& agent_folder, std::vector<SessionSummary>& summaries);

// ---- Reading session files ----

// An open session file read through an 8192-byte buffer.
class SessionFile {
 public:
  SessionFile() = default;
  explicit SessionFile(int fd) : fd_(fd), reader_(fd) {}
  SessionFile(SessionFile&& other) noexcept;
  SessionFile& operator=(SessionFile&& other) noexcept;
  SessionFile(const SessionFile&) = delete;
  SessionFile& operator=(const SessionFile&) = delete;
  ~SessionFile() = default;

  int fd() const { return fd_.get(); }
  // Moves the reading position (dropping what was buffered); false on failure.
  bool seek(uint64_t offset);
  // Fills `line` with the bytes up to and including the next newline, as raw
  // bytes. False at the end of the file, on a read error, or when the last
  // bytes have no newline; those bytes are then consumed.
  bool read_raw_line(std::string& line);

 private:
  UniqueFd fd_;
  LineReader reader_{-1};
};

// Checks the ".jsonl" ending and opens the file for reading as core's
// open_regular_file does: never waiting on a named pipe or device, and
// refusing a path with an embedded NUL.
Result<SessionFile> open_session_file(std::string_view path);
// The next whole line (newline included, invalid UTF-8 replaced), adding its
// byte length to `counter`; none at the end, on a read error or before a last
// line without newline.
std::optional<std::string> read_complete_line(SessionFile& file, uint64_t& counter);

// ---- Entries ----

// One entry line of the conversation tree. Displayable entries keep their line
// (`line`, already valid UTF-8) and `type`; the parsed object is made from it
// only when needed.
struct SessionEntry {
  std::string id;
  std::optional<std::string> parent_id;
  std::optional<std::string> active_leaf_id;
  std::optional<std::string> type;  // set exactly when the entry has a value
  std::string line;
  // Where the line lies in its file (set by the transcript, which keeps only
  // model and thinking-level lines in memory).
  uint64_t line_offset = 0;
  uint64_t line_length = 0;
  // Where the transcript wrote this entry's message (length 0: none).
  uint64_t message_start = 0;
  uint64_t message_length = 0;

  bool has_value() const { return type.has_value(); }
  // The whole parsed line; none for entries without value (or without `line`).
  std::optional<json> value() const;
};

std::optional<SessionEntry> parse_session_entry(std::string_view line);
std::optional<json> entry_to_message(json value);
std::optional<std::string> latest_entry_field(const std::vector<SessionEntry>& entries,
                                              const std::vector<size_t>& order,
                                              std::string_view type, std::string_view key);

// ---- Command bodies ----

// {limit?: u64 (default 500), includeWindows?: bool (default true)} -> array.
CmdResult<json> sessions_list(std::optional<uint64_t> limit, std::optional<bool> include_windows);
// The same array as the command sends it, each element's keys in order.
CmdResult<std::string> sessions_list_serialized(std::optional<uint64_t> limit,
                                                std::optional<bool> include_windows);
// {path} -> integer ms or null.
CmdResult<json> session_started_at(const std::string& path);
// {id, source: "app"|"windows", pinned} -> null.
CmdResult<json> session_set_pinned(const std::string& id, SessionSource source, bool pinned);
// {path, offset} -> {messages, offset, reset, model?, thinkingLevel?}.
CmdResult<json> session_tail(const std::string& path, uint64_t offset);
// The same answer as session_tail as the command sends it: keys in their
// order, the agent's message records as the file holds them.
CmdResult<std::string> session_tail_serialized(const std::string& path, uint64_t offset);
// {path} -> {messages, offset, model?, thinkingLevel?}.
CmdResult<json> session_transcript(const std::string& path);
// The same answer as session_transcript, already serialised: message records
// are copied from the file instead of being built as a document, which keeps
// long transcripts fast and their memory close to the answer's size.
CmdResult<std::string> session_transcript_serialized(const std::string& path);
// {paths} -> {path: [FileTouch...]}.
CmdResult<json> subagent_file_touches(const std::vector<std::string>& paths);

// One file's touches (the failure text of open_session_file on failure).
Result<std::vector<json>> scan_file_touches(std::string_view path);

}  // namespace kestrun::sessions
