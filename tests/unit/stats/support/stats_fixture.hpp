// Builds the agent's statistics data at test time: stats.db and agent.db with
// the tables and indexes the statistics read, consistent raw rows and hourly
// and per-session rollups (with dirty hours and sessions whose stored rollups
// are stale), NULLs and odd storage classes, and a sessions folder of plain,
// gzip-compressed and sub-agent session files whose entries the rows name.
// Deterministic for a seed and a fixed `now_ms`. Used by the unit tests and by
// the stats-fixture tool for benchmarks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrun_test {

namespace fs = std::filesystem;

struct StatsFixtureOptions {
  std::uint64_t seed = 1;
  std::int64_t now_ms = 0;  // 0: the real clock
  int projects = 3;         // working folders (at most 5)
  int sessions = 8;         // main sessions, spread over `span_days` up to now
  int requests = 80;        // model requests across the main sessions
  int span_days = 45;
  int late_requests = 3;   // rows written after the rollups: dirty hours and sessions
  int gzip_sessions = 1;   // old sessions compressed after their rows were written
  bool subagent = true;    // one session runs a sub-agent with its own file
  bool odd_values = true;  // REAL/TEXT/BLOB/NULL where the agent normally writes otherwise
  bool stray_row = true;   // one row whose session file lies outside the sessions folder
  bool agent_db = true;
  bool stats_db = true;
  bool savings_log = true;  // the agent's log of tokens saved, beside stats.db
};

// Where a row's session file stands.
enum class RowFile { plain, gzipped_later, outside, none };

// One row of `messages` as written (odd values aside).
struct FixtureRequest {
  std::int64_t id = 0;
  std::int64_t timestamp = 0;
  std::string session_file;  // as stored in the row (empty for RowFile::none)
  std::string entry_id;
  std::string entry_type;  // "message" or "model_usage"
  std::string model, provider, folder;
  std::optional<std::string> agent_type;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::int64_t total_tokens = 0;
  double cost_total = 0;
  RowFile file = RowFile::plain;
  bool late = false;  // written after the rollups were computed
  std::string odd;    // which odd value the row carries, if any
};

struct FixtureSession {
  std::string file;  // path text of the session file on disk
  std::string folder;
  std::optional<std::string> title;
  std::int64_t started_ms = 0;
  bool gzip = false;
  std::optional<std::string> parent;  // parent session file of a sub-agent
};

struct StatsFixture {
  fs::path root, config_dir, agent_dir, sessions_dir, stats_db, agent_db;
  std::int64_t now_ms = 0;
  std::vector<FixtureRequest> requests;  // by id
  std::vector<FixtureSession> sessions;
  std::vector<std::int64_t> dirty_hours;
  std::vector<std::string> dirty_sessions;

  // KESTRUN_CONFIG_DIR and KESTRUN_AGENT_DIR for the tree.
  std::vector<std::pair<std::string, std::string>> env() const;
  const FixtureRequest& request(std::int64_t id) const { return requests.at(id - 1); }
};

StatsFixture make_stats_fixture(const fs::path& root, const StatsFixtureOptions& options = {});

// --- Building blocks for hand-made cases -------------------------------------

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using WritableDb = std::unique_ptr<sqlite3, SqliteClose>;

// Opens (creating) a database for writing; throws on failure.
WritableDb open_writable(const fs::path& path);
// Runs SQL without parameters; throws with SQLite's message on failure.
void exec_sql(sqlite3* db, std::string_view sql);
// A value bound to a statement: null, integer, real, text or blob.
struct SqlValue {
  enum Kind { null, integer, real, text, blob } kind = null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  static SqlValue Null() { return {}; }
  static SqlValue Int(std::int64_t v) { return {integer, v, 0, {}}; }
  static SqlValue Real(double v) { return {real, 0, v, {}}; }
  static SqlValue Text(std::string v) { return {text, 0, 0, std::move(v)}; }
  static SqlValue Blob(std::string v) { return {blob, 0, 0, std::move(v)}; }
};
// Runs SQL with positional values bound.
void exec_sql(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values);

// Tables and indexes of stats.db / agent.db as the statistics read them.
void create_stats_schema(sqlite3* db);
void create_agent_schema(sqlite3* db);
// Inserts one row into `messages`; `columns` name the values (others NULL).
void insert_row(sqlite3* db, std::string_view table,
                const std::vector<std::pair<std::string, SqlValue>>& columns);
// Inserts one request into `messages`: model m1 of provider p1 in /w, 10
// input and 20 output tokens (30 in all), no cost, 1 s with 100 ms to the first
// token, stopped normally. `more` replaces those columns or adds others, in
// its order.
void insert_message(sqlite3* db, std::int64_t timestamp,
                    const std::vector<std::pair<std::string, SqlValue>>& more = {});
// Recomputes message_rollup, tool_rollup and session_rollup from the raw rows
// (replacing what is there), the way the agent fills them.
void rebuild_rollups(sqlite3* db);

// Sets a file's modification time to `ms` after the epoch; throws on failure.
void set_mtime_ms(const fs::path& path, std::int64_t ms);
// A JSON Lines file of `entries`, gzip-compressed when `gzip`; parents created.
void write_session_file(const fs::path& path, const std::vector<nlohmann::json>& entries,
                        bool gzip = false);
std::string gzip_bytes(std::string_view data);
// "2025-01-15T10:30:45.123Z"
std::string iso_time(std::int64_t ms);
// "2025-01-15T10-30-45-123Z_<rest>.jsonl"
std::string session_file_name(std::int64_t started_ms, std::string_view rest);
// "/home/ana/proj" → "--home--ana--proj"
std::string project_dir_name(std::string_view folder);

// Sets the fixture's environment for a scope and restores the old values.
class ScopedStatsEnv {
 public:
  explicit ScopedStatsEnv(const StatsFixture& fixture);
  ScopedStatsEnv(const fs::path& config_dir, const fs::path& agent_dir);
  ~ScopedStatsEnv();
  ScopedStatsEnv(const ScopedStatsEnv&) = delete;
  ScopedStatsEnv& operator=(const ScopedStatsEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrun_test
