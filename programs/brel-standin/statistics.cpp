#include "statistics.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include "identity.hpp"
#include "json_fields.hpp"

namespace standin {

namespace fs = std::filesystem;

namespace {

// The tables the statistics read, as the agent lays them out, and the
// stand-in's own record of the entries it has folded.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, session_file, entry_id, timestamp INTEGER NOT NULL, provider, model,
  folder, agent_type, api, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
  total_tokens, premium_requests, cost_total, cost_input, cost_output, cost_cache_read,
  cost_cache_write, cost_no_cache_input, cost_unpriced, duration, ttft, stop_reason,
  error_message, service_tier);
CREATE INDEX IF NOT EXISTS messages_timestamp ON messages(timestamp);
CREATE INDEX IF NOT EXISTS messages_entry ON messages(session_file, entry_id);
CREATE TABLE IF NOT EXISTS tool_calls (
  id INTEGER PRIMARY KEY, session_file TEXT, entry_id TEXT, timestamp INTEGER NOT NULL,
  tool_name TEXT, model TEXT, provider TEXT, is_error INTEGER, args_chars INTEGER,
  result_chars INTEGER, calls_in_turn INTEGER);
CREATE INDEX IF NOT EXISTS tool_calls_timestamp ON tool_calls(timestamp);
CREATE INDEX IF NOT EXISTS tool_calls_session ON tool_calls(session_file, entry_id);
CREATE TABLE IF NOT EXISTS message_rollup (
  bucket INTEGER NOT NULL, model TEXT, provider TEXT, folder TEXT, agent_type TEXT,
  requests INTEGER, failed INTEGER, input_tokens INTEGER, output_tokens INTEGER,
  cache_read_tokens INTEGER, cache_write_tokens INTEGER, total_tokens INTEGER,
  premium_requests REAL, cost_total REAL, cost_input REAL, cost_output REAL,
  cost_cache_read REAL, cost_cache_write REAL, unpriced INTEGER, cached_prompt_cost REAL,
  no_cache_input_cost REAL, duration_sum REAL, duration_n INTEGER, ttft_sum REAL,
  ttft_n INTEGER, tps_sum REAL, tps_n INTEGER, first_ts INTEGER, last_ts INTEGER);
CREATE INDEX IF NOT EXISTS message_rollup_bucket ON message_rollup(bucket);
CREATE TABLE IF NOT EXISTS tool_rollup (
  bucket INTEGER NOT NULL, tool_name TEXT, model TEXT, provider TEXT, calls INTEGER,
  errors INTEGER, args_chars INTEGER, result_chars INTEGER, total_tokens_share REAL,
  output_tokens_share REAL, cost_share REAL, unpriced_share REAL, last_used INTEGER);
CREATE INDEX IF NOT EXISTS tool_rollup_bucket ON tool_rollup(bucket);
CREATE TABLE IF NOT EXISTS rollup_dirty (bucket INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS session_rollup (
  session_file TEXT PRIMARY KEY, requests INTEGER, started_at INTEGER, ended_at INTEGER,
  total_tokens INTEGER, cost_total REAL, unpriced INTEGER, models TEXT, tool_calls INTEGER);
CREATE TABLE IF NOT EXISTS session_dirty (session_file TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS user_messages (
  id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL, model TEXT, provider TEXT, prose TEXT,
  prose_hash TEXT, yelling INTEGER, profanity INTEGER, anguish INTEGER, negation INTEGER,
  repetition INTEGER, blame INTEGER);
CREATE INDEX IF NOT EXISTS user_messages_timestamp ON user_messages(timestamp);
CREATE TABLE IF NOT EXISTS frustration_verdicts (
  prose_hash TEXT PRIMARY KEY, p_annoyed REAL, p_angry REAL, target TEXT);
CREATE TABLE IF NOT EXISTS folded_entries (
  session_file TEXT NOT NULL, entry_id TEXT NOT NULL, PRIMARY KEY (session_file, entry_id));
)";

// One hour's rollup rows recomputed from the raw rows (?1: the hour's start).
constexpr const char* kMessageRollup = R"(
DELETE FROM message_rollup WHERE bucket = ?1;
INSERT INTO message_rollup SELECT
  (timestamp / 3600000) * 3600000, model, provider, folder, agent_type,
  COUNT(*), SUM(CASE WHEN stop_reason = 'error' THEN 1 ELSE 0 END),
  SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), SUM(cache_write_tokens),
  SUM(total_tokens), TOTAL(premium_requests), TOTAL(cost_total), TOTAL(cost_input),
  TOTAL(cost_output), TOTAL(cost_cache_read), TOTAL(cost_cache_write),
  SUM(CASE WHEN total_tokens > 0 AND cost_total = 0
      AND (provider = 'xai-oauth' OR cost_unpriced = 1) THEN 1 ELSE 0 END),
  TOTAL(CASE WHEN cost_no_cache_input > 0
      THEN cost_input + cost_cache_read + cost_cache_write ELSE 0 END),
  TOTAL(cost_no_cache_input), TOTAL(duration), COUNT(duration), TOTAL(ttft), COUNT(ttft),
  TOTAL(CASE WHEN duration > 0 THEN output_tokens * 1000.0 / duration END),
  COUNT(CASE WHEN duration > 0 THEN 1 END), MIN(timestamp), MAX(timestamp)
FROM messages WHERE timestamp >= ?1 AND timestamp < ?1 + 3600000
GROUP BY model, provider, folder, agent_type;
DELETE FROM tool_rollup WHERE bucket = ?1;
INSERT INTO tool_rollup SELECT
  (t.timestamp / 3600000) * 3600000, t.tool_name, t.model, t.provider,
  COUNT(*), SUM(CASE WHEN t.is_error = 1 THEN 1 ELSE 0 END), SUM(t.args_chars),
  SUM(COALESCE(t.result_chars, 0)),
  TOTAL(COALESCE(m.total_tokens, 0) * 1.0 / t.calls_in_turn),
  TOTAL(COALESCE(m.output_tokens, 0) * 1.0 / t.calls_in_turn),
  TOTAL(COALESCE(m.cost_total, 0) / t.calls_in_turn),
  TOTAL(CASE WHEN m.total_tokens > 0 AND m.cost_total = 0
      AND (m.provider = 'xai-oauth' OR m.cost_unpriced = 1) THEN 1 ELSE 0 END
      * 1.0 / t.calls_in_turn),
  MAX(t.timestamp)
FROM tool_calls t LEFT JOIN messages m ON m.session_file = t.session_file
  AND m.entry_id = t.entry_id
WHERE t.timestamp >= ?1 AND t.timestamp < ?1 + 3600000
GROUP BY t.tool_name, t.model, t.provider;
DELETE FROM rollup_dirty WHERE bucket = ?1;
)";

// One session's rollup row recomputed (?1: the session file).
constexpr const char* kSessionRollup = R"(
DELETE FROM session_rollup WHERE session_file = ?1;
INSERT INTO session_rollup SELECT
  m.session_file, COUNT(*), MIN(m.timestamp), MAX(m.timestamp + COALESCE(m.duration, 0)),
  SUM(m.total_tokens), TOTAL(m.cost_total),
  SUM(CASE WHEN m.total_tokens > 0 AND m.cost_total = 0
      AND (m.provider = 'xai-oauth' OR m.cost_unpriced = 1) THEN 1 ELSE 0 END),
  GROUP_CONCAT(DISTINCT m.model),
  (SELECT COUNT(*) FROM tool_calls tc WHERE tc.session_file = m.session_file)
FROM messages m WHERE m.session_file = ?1 GROUP BY m.session_file;
DELETE FROM session_dirty WHERE session_file = ?1;
)";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A value bound to a statement; monostate is NULL.
using Value = std::variant<std::monostate, long long, double, std::string>;

std::string error_of(sqlite3* db, const std::string& what) {
  return what + ": " + sqlite3_errmsg(db);
}

// Runs every statement of `sql` in turn, binding `values` to those that take
// parameters.
Result<void, std::string> run(sqlite3* db, const std::string& sql,
                              const std::vector<Value>& values = {}) {
  const char* rest = sql.c_str();
  while (*rest) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &raw, &tail) != SQLITE_OK) {
      return fail(error_of(db, "statistics database"));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    rest = tail;
    if (!stmt) continue;  // white space after the last statement
    const int wanted = sqlite3_bind_parameter_count(raw);
    for (int i = 0; i < wanted && i < static_cast<int>(values.size()); ++i) {
      const Value& v = values[static_cast<std::size_t>(i)];
      if (auto n = std::get_if<long long>(&v)) {
        sqlite3_bind_int64(raw, i + 1, *n);
      } else if (auto d = std::get_if<double>(&v)) {
        sqlite3_bind_double(raw, i + 1, *d);
      } else if (auto s = std::get_if<std::string>(&v)) {
        sqlite3_bind_text(raw, i + 1, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(raw, i + 1);
      }
    }
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error_of(db, "statistics database"));
  }
  return {};
}

// Whether the query's first column of its first row is a non-zero number.
bool any(sqlite3* db, const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& s = std::get<std::string>(values[i]);
    sqlite3_bind_text(raw, static_cast<int>(i) + 1, s.data(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
  }
  return sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) != 0;
}

Value number_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::monostate{};
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return it->get<double>();
  return std::monostate{};
}

long long integer_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<long long>() : 0;
}

double real_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The characters of a message's text parts.
std::string text_parts(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (part.is_object() && text_of(part, "type") == "text") text += text_of(part, "text");
  }
  return text;
}

Value text_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::monostate{};
  return it->get<std::string>();
}

struct ToolOutcome {
  bool is_error = false;
  long long chars = 0;
};

// One session file's entries, folded into the database.
class SessionFold {
 public:
  SessionFold(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}

  Result<long long, std::string> fold(const std::vector<json>& entries) {
    std::string folder, agent_type;
    std::map<std::string, ToolOutcome> outcomes;
    bool own = false;
    for (const auto& e : entries) {
      const std::string type = text_of(e, "type");
      if (type == "session") folder = text_of(e, "cwd", folder);
      if (type == "session_init" && text_of(e, "agent") != "main") agent_type = text_of(e, "agent");
      if (type != "message" || !e.contains("message") || !e["message"].is_object()) continue;
      const json& m = e["message"];
      const std::string role = text_of(m, "role");
      if (role == "assistant" && text_of(m, "provider") == kProvider) own = true;
      if (role == "toolResult") {
        outcomes[text_of(m, "toolCallId")] = {
            flag_of(m, "isError"),
            static_cast<long long>(text_parts(m.value("content", json())).size())};
      }
    }
    // Another agent's session: its own database already holds it.
    if (!own) return 0;

    long long folded = 0;
    std::string model = kModelId, provider = kProvider;
    for (const auto& e : entries) {
      if (text_of(e, "type") != "message" || !e.contains("message") || !e["message"].is_object()) {
        continue;
      }
      const std::string id = text_of(e, "id");
      const json& m = e["message"];
      const std::string role = text_of(m, "role");
      if (id.empty() || (role != "assistant" && role != "user")) continue;
      if (role == "assistant") {
        model = text_of(m, "model", model);
        provider = text_of(m, "provider", provider);
      }
      if (any(db_, "SELECT COUNT(*) FROM folded_entries WHERE session_file = ? AND entry_id = ?",
              {file_, id})) {
        continue;
      }
      auto done = role == "assistant" ? record_request(id, m, folder, agent_type, outcomes)
                                      : record_prompt(m, model, provider);
      if (!done) return fail(done.error());
      if (auto r = run(db_, "INSERT INTO folded_entries VALUES (?, ?)", {file_, id}); !r) {
        return fail(r.error());
      }
      ++folded;
    }
    return folded;
  }

  const std::set<long long>& hours() const { return hours_; }

 private:
  Result<void, std::string> record_request(const std::string& id, const json& m,
                                           const std::string& folder, const std::string& agent_type,
                                           const std::map<std::string, ToolOutcome>& outcomes) {
    const long long time = integer_of(m, "timestamp");
    const json usage = m.value("usage", json::object());
    const json cost = usage.is_object() ? usage.value("cost", json::object()) : json::object();
    const long long input = integer_of(usage, "input"), output = integer_of(usage, "output"),
                    cache_read = integer_of(usage, "cacheRead"),
                    cache_write = integer_of(usage, "cacheWrite");
    long long total = integer_of(usage, "totalTokens");
    if (total == 0) total = input + output + cache_read + cache_write;
    const double cost_total = real_of(cost, "total");
    const std::string model = text_of(m, "model"), provider = text_of(m, "provider");
    const std::string stop = text_of(m, "stopReason");
    auto row = run(
        db_,
        "INSERT INTO messages (session_file, entry_id, timestamp, provider, model, folder, "
        "agent_type, api, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
        "total_tokens, premium_requests, cost_total, cost_input, cost_output, cost_cache_read, "
        "cost_cache_write, cost_no_cache_input, cost_unpriced, duration, ttft, stop_reason, "
        "error_message, service_tier) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, "
        "?, ?, 0, ?, ?, ?, ?, ?, NULL)",
        {file_,
         id,
         time,
         provider,
         model,
         folder,
         agent_type.empty() ? Value{} : Value{agent_type},
         text_or_null(m, "api"),
         input,
         output,
         cache_read,
         cache_write,
         total,
         cost_total,
         real_of(cost, "input"),
         real_of(cost, "output"),
         real_of(cost, "cacheRead"),
         real_of(cost, "cacheWrite"),
         static_cast<long long>(total > 0 && cost_total == 0 ? 1 : 0),
         number_or_null(m, "duration"),
         number_or_null(m, "ttft"),
         stop.empty() ? Value{} : Value{stop},
         text_or_null(m, "errorMessage")});
    if (!row) return row;
    hours_.insert(time / 3'600'000 * 3'600'000);

    std::vector<const json*> calls;
    if (m.contains("content") && m["content"].is_array()) {
      for (const auto& part : m["content"]) {
        if (part.is_object() && text_of(part, "type") == "toolCall") calls.push_back(&part);
      }
    }
    for (const json* call : calls) {
      auto outcome = outcomes.find(text_of(*call, "id"));
      auto r =
          run(db_,
              "INSERT INTO tool_calls (session_file, entry_id, timestamp, tool_name, model, "
              "provider, is_error, args_chars, result_chars, calls_in_turn) VALUES (?, ?, ?, "
              "?, ?, ?, ?, ?, ?, ?)",
              {file_, id, time, text_of(*call, "name"), model, provider,
               static_cast<long long>(outcome != outcomes.end() && outcome->second.is_error),
               static_cast<long long>(compact(call->value("arguments", json::object())).size()),
               outcome != outcomes.end() ? Value{outcome->second.chars} : Value{},
               static_cast<long long>(calls.size())});
      if (!r) return r;
    }
    return {};
  }

  Result<void, std::string> record_prompt(const json& m, const std::string& model,
                                          const std::string& provider) {
    const std::string prose = text_parts(m.value("content", json()));
    const long long time = integer_of(m, "timestamp");
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(prose));
    return run(db_,
               "INSERT INTO user_messages (timestamp, model, provider, prose, prose_hash, yelling, "
               "profanity, anguish, negation, repetition, blame) VALUES (?, ?, ?, ?, ?, 0, 0, 0, "
               "0, 0, 0)",
               {time, model, provider, prose, std::string(hash)});
  }

  sqlite3* db_;
  std::string file_;
  std::set<long long> hours_;
};

std::vector<json> read_entries(const fs::path& file) {
  std::vector<json> entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) entries.push_back(std::move(j));
  }
  return entries;
}

}  // namespace

Result<long long, std::string> fold_sessions(const fs::path& stats_db,
                                             const fs::path& sessions_dir) {
  std::error_code ec;
  fs::create_directories(stats_db.parent_path(), ec);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(stats_db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail(stats_db.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = run(raw, kSchema); !r) return fail(r.error());

  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(sessions_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".jsonl") files.push_back(it->path());
  }

  if (auto r = run(raw, "BEGIN IMMEDIATE"); !r) return fail(r.error());
  long long folded = 0;
  std::set<long long> hours;
  std::vector<std::string> sessions;
  for (const auto& file : files) {
    SessionFold fold(raw, file.string());
    auto n = fold.fold(read_entries(file));
    if (!n) {
      (void)run(raw, "ROLLBACK");
      return fail(n.error());
    }
    if (*n == 0) continue;
    folded += *n;
    hours.insert(fold.hours().begin(), fold.hours().end());
    sessions.push_back(file.string());
  }
  for (long long hour : hours) {
    if (auto r = run(raw, kMessageRollup, {hour}); !r) {
      (void)run(raw, "ROLLBACK");
      return fail(r.error());
    }
  }
  for (const auto& session : sessions) {
    if (auto r = run(raw, kSessionRollup, {session}); !r) {
      (void)run(raw, "ROLLBACK");
      return fail(r.error());
    }
  }
  if (auto r = run(raw, "COMMIT"); !r) return fail(r.error());
  return folded;
}

}  // namespace standin
