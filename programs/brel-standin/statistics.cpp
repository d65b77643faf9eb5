#include "statistics.hpp"

#include "tests/support/agent_statistics_sql.hpp"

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

// The stand-in's own record of the entries it has folded, beside the tables
// the statistics read.
constexpr const char* kOwnTables = R"(
CREATE TABLE IF NOT EXISTS folded_entries (
  session_file TEXT NOT NULL, entry_id TEXT NOT NULL, PRIMARY KEY (session_file, entry_id));
)";

// One hour's rollup rows recomputed from the raw rows (?1: the hour's start).
const std::string kHourRollup =
    std::string(
        "DELETE FROM message_rollup WHERE bucket = ?1; INSERT INTO message_rollup SELECT ") +
    kestrun::test_support::kMessageAggregates +
    " FROM messages WHERE timestamp >= ?1 AND timestamp < ?1 + 3600000"
    " GROUP BY model, provider, folder, agent_type;"
    " DELETE FROM tool_rollup WHERE bucket = ?1; INSERT INTO tool_rollup SELECT " +
    kestrun::test_support::kToolAggregates +
    " FROM tool_calls t LEFT JOIN messages m ON m.session_file = t.session_file"
    " AND m.entry_id = t.entry_id WHERE t.timestamp >= ?1 AND t.timestamp < ?1 + 3600000"
    " GROUP BY t.tool_name, t.model, t.provider; DELETE FROM rollup_dirty WHERE bucket = ?1;";

// One session's rollup row recomputed (?1: the session file).
const std::string kSessionRollup =
    std::string(
        "DELETE FROM session_rollup WHERE session_file = ?1; INSERT INTO session_rollup SELECT ") +
    kestrun::test_support::kSessionAggregates +
    " FROM messages m WHERE m.session_file = ?1 GROUP BY m.session_file;"
    " DELETE FROM session_dirty WHERE session_file = ?1;";

// The v2 close accepts a null handle and waits for statements that are not finalized yet.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A value bound to a statement; monostate is NULL.
using Value = std::variant<std::monostate, long long, double, std::string>;

// sqlite3_errmsg describes the latest call on the connection, so this has to run before another
// call, such as a finalize, replaces the message.
std::string error_of(sqlite3* db, const std::string& what) {
  return what + ": " + sqlite3_errmsg(db);
}

// Runs every statement of `sql` in turn, binding `values` to those that take
// parameters.
Result<void, std::string> run(sqlite3* db, const std::string& sql,
                              const std::vector<Value>& values = {}) {
  const char* rest = sql.c_str();
  // Each prepare compiles one statement and leaves `tail` at the next. A later statement may need
  // tables made by an earlier one, so each is run to its end before the next is prepared.
  while (*rest) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &raw, &tail) != SQLITE_OK) {
      return fail(error_of(db, "statistics database"));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    rest = tail;
    if (!stmt) continue;  // white space after the last statement
    // Binding starts again from the first value for each statement, which lets the rollup scripts
    // use one ?1 throughout. A statement without parameters, such as BEGIN, binds nothing;
    // parameters beyond the given values stay NULL.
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
    // Rows are stepped over and dropped; this helper is for statements run for their effect.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error_of(db, "statistics database"));
  }
  return {};
}

// Whether the query's first column of its first row is a non-zero number.
bool any(sqlite3* db, const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* raw = nullptr;
  // A query that cannot be prepared counts as false, as does one without rows.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values must all be strings: std::get throws on another alternative.
    const auto& s = std::get<std::string>(values[i]);
    sqlite3_bind_text(raw, static_cast<int>(i) + 1, s.data(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
  }
  return sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) != 0;
}

Value number_or_null(const json& object, const char* key) {
  // find on a json value that is not an object returns end(), so a null `usage` or `cost` reads as
  // absent in these helpers.
  auto it = object.find(key);
  if (it == object.end()) return std::monostate{};
  // Integers are tested first because is_number also accepts them; this way 1200 is bound as an
  // integer and 1.5 as a real.
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return it->get<double>();
  return std::monostate{};
}

long long integer_of(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing or non-numeric member counts as 0, and a fraction is cut off: 12.7 gives 12.
  return it != object.end() && it->is_number() ? it->get<long long>() : 0;
}

double real_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The characters of a message's text parts.
std::string text_parts(const json& content) {
  // Content may be a plain string or an array of parts. Parts of other types, such as tool calls,
  // add nothing, and other shapes of content give "".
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
  // An empty string stays an empty string; just a missing or non-string member becomes NULL.
  if (it == object.end() || !it->is_string()) return std::monostate{};
  return it->get<std::string>();
}

// What a toolResult message says about its call, kept by call id until the call's row is written.
struct ToolOutcome {
  bool is_error = false;
  long long chars = 0;
};

// One session file's entries, folded into the database.
class SessionFold {
 public:
  // Borrows the connection: `db` must stay open while this object is used, and the caller owns the
  // transaction.
  SessionFold(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}

  Result<long long, std::string> fold(const std::vector<json>& entries) {
    std::string folder, agent_type;
    std::map<std::string, ToolOutcome> outcomes;
    bool own = false;
    for (const auto& e : entries) {
      const std::string type = text_of(e, "type");
      if (type == "session") folder = text_of(e, "cwd", folder);
      // A main session leaves agent_type empty, which is stored as NULL.
      if (type == "session_init" && text_of(e, "agent") != "main") agent_type = text_of(e, "agent");
      if (type != "message" || !e.contains("message") || !e["message"].is_object()) continue;
      const json& m = e["message"];
      const std::string role = text_of(m, "role");
      // One assistant message from kProvider is enough to claim the file. A session with just
      // prompts so far is left for a later run, with nothing marked as folded.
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
    // A prompt row takes the model and provider of the nearest assistant message before it, or
    // these defaults when there is none.
    std::string model = kModelId, provider = kProvider;
    for (const auto& e : entries) {
      if (text_of(e, "type") != "message" || !e.contains("message") || !e["message"].is_object()) {
        continue;
      }
      const std::string id = text_of(e, "id");
      const json& m = e["message"];
      const std::string role = text_of(m, "role");
      // An entry without an id could not be recognized on the next run, so it is not counted.
      if (id.empty() || (role != "assistant" && role != "user")) continue;
      // Done before the lookup below, so entries folded in an earlier run still set the model for
      // new prompts after them.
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
      // The mark is written in the same transaction as the rows, so a rollback removes both and
      // the entry is folded again next time.
      if (auto r = run(db_, "INSERT INTO folded_entries VALUES (?, ?)", {file_, id}); !r) {
        return fail(r.error());
      }
      ++folded;
    }
    return folded;
  }

  // Start times, in milliseconds, of the hours that got a new request; prompts add none.
  const std::set<long long>& hours() const { return hours_; }

 private:
  // Writes one messages row, then one tool_calls row for each call in it. A failure midway leaves
  // the earlier rows in place for the caller's rollback to remove.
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
    // Without a reported total the four counts are added: 100 in, 20 out, 30 read and 0 written
    // give 150.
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
    // Integer division rounds down to the hour: 7,500,000 / 3,600,000 is 2, so the bucket is
    // 7,200,000. It must match the hour's start that kHourRollup expects as ?1.
    hours_.insert(time / 3'600'000 * 3'600'000);

    // Gathered before the inserts because each row stores the size of the whole list: a message
    // with three calls gives three rows with calls_in_turn 3. The pointers refer into `m`, which
    // outlives them.
    std::vector<const json*> calls;
    if (m.contains("content") && m["content"].is_array()) {
      for (const auto& part : m["content"]) {
        if (part.is_object() && text_of(part, "type") == "toolCall") calls.push_back(&part);
      }
    }
    for (const json* call : calls) {
      // A call with no result in the file is stored with is_error 0 and result_chars NULL, which
      // keeps it apart from an empty result, stored as 0.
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
    // Sixteen zero-padded hexadecimal digits and the terminating null.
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

// Lines that do not parse to an object are skipped, so a last line still being written does not
// stop the fold. A file that cannot be opened gives no entries.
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
  // Takes ownership before the result is checked, since SQLite usually hands back a handle even
  // when opening fails, and that handle must be closed. It is null when no memory could be had for
  // it, hence the two message sources below.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail(stats_db.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = run(raw, std::string(kestrun::test_support::kAgentStatisticsTables) + kOwnTables);
      !r) {
    return fail(r.error());
  }

  std::vector<fs::path> files;
  // The error_code form does not throw: a missing sessions folder gives an empty list, and the
  // result is 0.
  for (fs::recursive_directory_iterator it(sessions_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".jsonl") files.push_back(it->path());
  }

  // Takes the write lock at once, so no other connection can fold the same entries between the
  // lookup and the insert.
  if (auto r = run(raw, "BEGIN IMMEDIATE"); !r) return fail(r.error());
  long long folded = 0;
  std::set<long long> hours;
  std::vector<std::string> sessions;
  for (const auto& file : files) {
    SessionFold fold(raw, file.string());
    auto n = fold.fold(read_entries(file));
    // The result already holds its error text, so the ROLLBACK cannot overwrite it.
    if (!n) {
      (void)run(raw, "ROLLBACK");
      return fail(n.error());
    }
    // Nothing new in this file means its rollup row is still current.
    if (*n == 0) continue;
    folded += *n;
    hours.insert(fold.hours().begin(), fold.hours().end());
    sessions.push_back(file.string());
  }
  // The set holds an hour once even when several sessions touched it, and by now their raw rows
  // are all in place.
  for (long long hour : hours) {
    if (auto r = run(raw, kHourRollup, {hour}); !r) {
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
