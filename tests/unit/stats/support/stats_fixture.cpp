/*
 * Builds a throwaway statistics tree for tests: SQLite databases and JSON-lines session files that
 * describe the same made-up agent activity, plus the environment variables that point a reader at
 * it. make_stats_fixture plans everything in memory from one seeded generator and writes most of
 * it afterwards; a planned request becomes a messages row, its tool_calls rows and entries in a
 * session file, tied together by entry id. Odd values are put on planned requests after their
 * session entries exist, so those rows differ from their file. Rollups are computed before the
 * late rows go in, which leaves those rows' hours and sessions marked dirty. The SQL, gzip, time
 * and file name helpers hold no state and can be called on their own.
 */
#include "stats_fixture.hpp"

#include "tests/support/agent_statistics_sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace kestrun_test {

namespace {

using nlohmann::json;

// The three accepted codes are success for different calls: OK from prepare, DONE and ROW from
// step. The message text comes from the connection's most recent error, so call this before doing
// anything else on db.
void check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The xai-oauth entry has zero prices, so its requests cost 0 and message_columns marks that
// provider with cost_unpriced 1.
struct Model {
  const char* id;
  const char* provider;
  const char* api;
  double in_price, out_price;  // per token
};
// Random picks use range(0, 3), so the number of entries is repeated there and must be changed
// along with the table. Entry 0 also serves the sub-agent run and entry 1 the stray row.
constexpr Model kModels[] = {
    {"claude-sonnet-4", "anthropic", "anthropic-messages", 3e-6, 15e-6},
    {"gpt-5", "openai", "openai-responses", 1.25e-6, 10e-6},
    {"grok-4", "xai-oauth", "openai-completions", 0, 0},
    {"gemini-2.5-pro", "google", "google-generative-ai", 1.25e-6, 10e-6},
};
// make_stats_fixture clamps the project count to 5, the length of this table, before indexing it.
// One folder has a space and one an accented letter, and both go unescaped into directory names
// and session paths.
constexpr const char* kFolders[] = {"/home/ana/proj", "/home/ana/fixtures", "/srv/api-gateway",
                                    "/home/ana/notes app", "/home/ana/café"};
// Indexed by session number modulo 6, so titles repeat: sessions 0 and 6 share the first one. A
// lookup by title alone can therefore match several sessions.
constexpr const char* kTitles[] = {"fix the login page",    "Refactor the billing job",
                                   "add dark mode",         "Por que o teste falha?",
                                   "speed up the importer", "write the release notes"};
constexpr const char* kTools[] = {"read", "grep", "bash", "edit", "glob"};
// The user_messages signals are found by searching these texts for "WHY" and "não". Rewording a
// prompt can change which rows count as yelling or negation and which prompts get a verdict.
constexpr const char* kPrompts[] = {"please look at the failing test", "WHY is this still broken",
                                    "ok, now run the linter", "não era isso, tenta de novo",
                                    "great, commit it"};

// All draws advance one generator, so the order of calls is part of the output. A draw added or
// removed in the middle changes every value drawn after it, even with the same seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::int64_t range(std::int64_t lo, std::int64_t hi) {  // [lo, hi]
    // The modulus is the number of values in the closed range: range(1, 3) takes rng % 3, which is
    // 0 to 2, and adds 1. hi must not be below lo, since hi = lo - 1 would divide by zero.
    return lo + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // The draw is 0 to 99, so 0 percent never holds and 100 always does.
  bool chance(int percent) { return range(0, 99) < percent; }
  std::string hex(int n) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(k[rng_() % 16]);
    return s;
  }
  template <class T, size_t N>
  const T& pick(const T (&arr)[N]) {
    return arr[rng_() % N];
  }

 private:
  std::mt19937_64 rng_;
};

struct ToolCall {
  std::string id, name;
  // A negative result_chars means that no result size is known; insert_request stores it as NULL.
  std::int64_t args_chars, result_chars;
  bool error;
};

// A request together with what goes into its session file and tool rows.
struct PlannedRequest {
  // The part handed to tests through StatsFixture::requests. The other fields only feed the
  // database rows, the session entries and the savings log.
  FixtureRequest row;
  std::int64_t input, output, cache_read, cache_write;
  // cost_no_cache_input is what input and cached tokens would have cost together at the full input
  // price. It is a comparison value and not part of cost_total.
  double cost_input, cost_output, cost_cache_read, cost_cache_write, cost_no_cache_input;
  // An empty value becomes NULL in the database and a missing key in the session file's reply.
  std::optional<std::int64_t> duration, ttft;
  double premium = 0;
  std::optional<std::string> service_tier;
  std::string api;
  std::vector<ToolCall> tools;
  std::string prompt;
};

// Called while the session entry is being built, before any odd value is applied. The file thus
// keeps the first costs even when the database row is later set to cost 0.
json usage_json(const PlannedRequest& p) {
  return {{"input", p.input},
          {"output", p.output},
          {"cacheRead", p.cache_read},
          {"cacheWrite", p.cache_write},
          {"totalTokens", p.row.total_tokens},
          {"cost",
           {{"input", p.cost_input},
            {"output", p.cost_output},
            {"cacheRead", p.cost_cache_read},
            {"cacheWrite", p.cost_cache_write},
            {"total", p.row.cost_total}}}};
}

}  // namespace

// --- Building blocks ----------------------------------------------------------

WritableDb open_writable(const fs::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle gets its owner before rc is looked at, because SQLite normally returns a handle
  // even when opening fails and it still has to be closed. It also keeps raw alive for the error
  // text below.
  WritableDb db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("open " + path.string() + ": " +
                             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Test data: durability does not matter, speed does.
  exec_sql(db.get(), "PRAGMA synchronous = OFF");
  return db;
}

void exec_sql(sqlite3* db, std::string_view sql) {
  // Without values, a statement that holds a parameter makes values.at throw std::out_of_range.
  exec_sql(db, sql, {});
}

// Runs each statement in sql in turn and throws at the first that fails; the earlier ones keep
// their effect unless the caller has opened a transaction. The values form one list across all
// statements: if the first has two parameters, the second starts at values[2]. Surplus values are
// ignored.
void exec_sql(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  size_t next_value = 0;
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    // SQLite compiles one statement and moves tail past it, which is what advances the loop.
    check(db, sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &tail), "prepare");
    if (!stmt) break;  // trailing white space
    const int n = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= n; ++i) {
      // SQLite counts parameters from 1, while next_value counts from 0 and is not reset between
      // statements.
      const SqlValue& v = values.at(next_value++);
      switch (v.kind) {
        case SqlValue::null:
          sqlite3_bind_null(stmt, i);
          break;
        case SqlValue::integer:
          sqlite3_bind_int64(stmt, i, v.i);
          break;
        case SqlValue::real:
          sqlite3_bind_double(stmt, i, v.d);
          break;
        case SqlValue::text:
          // The explicit length lets zero bytes and invalid UTF-8 through unchanged, which the odd
          // rows need. SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text need not
          // outlive this call.
          sqlite3_bind_text(stmt, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
          break;
        case SqlValue::blob:
          sqlite3_bind_blob(stmt, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
          break;
      }
    }
    int rc;
    // Result rows are stepped over and dropped. Stepping until something other than ROW comes back
    // is what makes the statement run to its end.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    // Finalizing before the check releases the statement on failure too. It leaves the step's
    // error on the connection, so check can still report it.
    sqlite3_finalize(stmt);
    // The label is the start of the whole sql text, so with several statements it may not show the
    // one that failed.
    check(db, rc, sql.substr(0, 60));
  }
}

void create_stats_schema(sqlite3* db) {
  // `messages` declares no column types but the time's, so every other value
  // keeps the storage class it was written with (older agent versions left
  // REAL, TEXT and BLOB values where the current one writes integers). The
  // time is INTEGER, as the agent declares it: its index then serves range
  // lookups against integer bounds (the dirty-hour join).
  exec_sql(db, kestrun::test_support::kAgentStatisticsTables);
}

// usage_history rows are inserted without an id; as an INTEGER PRIMARY KEY it is then assigned by
// SQLite.
void create_agent_schema(sqlite3* db) {
  exec_sql(db, R"(
CREATE TABLE model_perf (
  model_key TEXT PRIMARY KEY, samples INTEGER, output_tokens INTEGER, gen_ms INTEGER,
  ttft_samples INTEGER, ttft_ms INTEGER, updated_at INTEGER);
CREATE TABLE usage_history (
  id INTEGER PRIMARY KEY, recorded_at INTEGER NOT NULL, provider TEXT, account_key TEXT,
  email TEXT, account_id TEXT, limit_id TEXT, label TEXT, window_label TEXT,
  used_fraction REAL, status TEXT);
CREATE INDEX usage_history_recorded ON usage_history(recorded_at);
)");
}

// Builds one placeholder per column, so columns a and b give "INSERT INTO t (a, b) VALUES (?, ?)".
// The list must not be empty, as SQLite rejects empty parentheses. Columns left out take the
// table's defaults.
void insert_row(sqlite3* db, std::string_view table,
                const std::vector<std::pair<std::string, SqlValue>>& columns) {
  // Table and column names are the fixture's own constants; values are bound.
  std::string sql = "INSERT INTO " + std::string(table) + " (";
  std::string marks;
  std::vector<SqlValue> values;
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + columns[i].first;
    marks += i ? ", ?" : "?";
    values.push_back(columns[i].second);
  }
  sql += ") VALUES (" + marks + ")";
  exec_sql(db, sql, values);
}

// Sets access and modification time alike. 1500 ms splits into 1 s and 500,000,000 ns. ms should
// not be negative: a negative remainder gives an invalid nanosecond field, and the call fails.
void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("set the time of " + path.string());
}

// Inserts a plain message row in which a test names only the columns it cares about. Nothing is
// derived: a test that changes input_tokens must also set total_tokens, which otherwise stays 30.
// The rollups are not touched either, so call rebuild_rollups if the test reads them.
void insert_message(sqlite3* db, std::int64_t timestamp,
                    const std::vector<std::pair<std::string, SqlValue>>& more) {
  std::vector<std::pair<std::string, SqlValue>> columns = {
      {"timestamp", SqlValue::Int(timestamp)}, {"model", SqlValue::Text("m1")},
      {"provider", SqlValue::Text("p1")},      {"folder", SqlValue::Text("/w")},
      {"input_tokens", SqlValue::Int(10)},     {"output_tokens", SqlValue::Int(20)},
      {"cache_read_tokens", SqlValue::Int(0)}, {"cache_write_tokens", SqlValue::Int(0)},
      {"total_tokens", SqlValue::Int(30)},     {"cost_total", SqlValue::Real(0)},
      {"duration", SqlValue::Int(1000)},       {"ttft", SqlValue::Int(100)},
      {"stop_reason", SqlValue::Text("stop")},
  };
  for (const auto& [name, value] : more) {
    // Replacing the default in place keeps a column from appearing twice in the INSERT. If more
    // names a column twice, the last value wins.
    auto same = std::find_if(columns.begin(), columns.end(),
                             [&name](const auto& column) { return column.first == name; });
    if (same != columns.end()) {
      same->second = value;
    } else {
      columns.emplace_back(name, value);
    }
  }
  insert_row(db, "messages", columns);
}

// Empties the three rollup tables and folds all current rows into them again, so it can be
// repeated without counting anything twice. The dirty tables are left as they are. The INSERTs
// name no columns, so the order of each aggregate list must match its table.
void rebuild_rollups(sqlite3* db) {
  exec_sql(db, std::string("DELETE FROM message_rollup; INSERT INTO message_rollup SELECT ") +
                   kestrun::test_support::kMessageAggregates +
                   " FROM messages GROUP BY 1, model, provider, folder, agent_type;");
  // The LEFT JOIN keeps tool calls that have no matching message. GROUP BY 1 refers to the first
  // expression of the aggregate list, so that list's order matters for the grouping as well.
  exec_sql(db, std::string("DELETE FROM tool_rollup; INSERT INTO tool_rollup SELECT ") +
                   kestrun::test_support::kToolAggregates +
                   " FROM tool_calls t LEFT JOIN messages m ON m.session_file = t.session_file "
                   "AND m.entry_id = t.entry_id GROUP BY 1, t.tool_name, t.model, t.provider;");
  // Messages with a NULL session_file belong to no session; without the WHERE they would be folded
  // into one row with a NULL key.
  exec_sql(db, std::string("DELETE FROM session_rollup; INSERT INTO session_rollup SELECT ") +
                   kestrun::test_support::kSessionAggregates +
                   " FROM messages m WHERE m.session_file IS NOT NULL GROUP BY m.session_file;");
}

// Compresses everything in one deflate call. Adding 16 to the window bits makes zlib write a gzip
// header and trailer instead of its own format.
std::string gzip_bytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst case for this stream, so a single Z_FINISH call has enough room.
  // Any result but Z_STREAM_END means the data did not fit or failed, and throws below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in an unsigned int, commonly 32 bits, so the data must stay below 4 GiB.
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Frees zlib's state before the result is checked, so the throw does not leak it. total_out is a
  // plain field of zs and can still be read afterwards.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

void write_session_file(const fs::path& path, const std::vector<json>& entries, bool gzip) {
  fs::create_directories(path.parent_path());
  std::string text;
  // dump escapes line breaks inside strings, so each entry takes exactly one line. It throws on
  // invalid UTF-8, so entries have to hold valid text.
  for (const auto& e : entries) text += e.dump() + "\n";
  if (gzip) text = gzip_bytes(text);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write " + path.string());
}

std::string iso_time(std::int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> tp{milliseconds(ms)};
  // floor rounds towards the past, so the time of day is not negative even before 1970. For
  // 1736937045123 the day is 20103, 2025-01-15, and the remaining 37,845,123 ms are 10:30:45.123.
  // The result is UTC.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::string session_file_name(std::int64_t started_ms, std::string_view rest) {
  std::string iso = iso_time(started_ms);  // 2025-01-15T10:30:45.123Z
  // For the time above and the rest "ab12" the name is 2025-01-15T10-30-45-123Z_ab12.jsonl. The
  // fixed-width fields make names sort by start time.
  std::replace(iso.begin(), iso.end(), ':', '-');
  std::replace(iso.begin(), iso.end(), '.', '-');
  return iso + "_" + std::string(rest) + ".jsonl";
}

// "/home/ana/proj" becomes "--home--ana--proj". Other bytes are copied as they are, so spaces and
// UTF-8 letters survive.
std::string project_dir_name(std::string_view folder) {
  std::string out;
  for (char c : folder) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives the same two variables that ScopedStatsEnv sets in this process, as name and value pairs.
// Keep both places in step.
std::vector<std::pair<std::string, std::string>> StatsFixture::env() const {
  return {{"KESTRUN_CONFIG_DIR", config_dir.string()}, {"KESTRUN_AGENT_DIR", agent_dir.string()}};
}

ScopedStatsEnv::ScopedStatsEnv(const StatsFixture& fixture)
    : ScopedStatsEnv(fixture.config_dir, fixture.agent_dir) {}

// Changes the environment of the whole process until the object is destroyed. Nested scopes must
// end in reverse order, or an outer value is restored too early. Setting variables while other
// threads read them is not safe.
ScopedStatsEnv::ScopedStatsEnv(const fs::path& config_dir, const fs::path& agent_dir) {
  for (auto [name, value] : {std::pair{"KESTRUN_CONFIG_DIR", config_dir.string()},
                             std::pair{"KESTRUN_AGENT_DIR", agent_dir.string()}}) {
    const char* old = std::getenv(name);
    // The old value is copied because the pointer from getenv may become invalid with the next
    // setenv. nullopt records that the variable was unset, which the destructor must tell apart
    // from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

ScopedStatsEnv::~ScopedStatsEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// --- The generated tree ---------------------------------------------------------

namespace {

// Entries collect here in file order while requests are planned. path is the real file, with ".gz"
// when compressed, while message rows carry the name without it.
struct PlannedSession {
  FixtureSession info;
  fs::path path;  // where it is written
  std::vector<json> entries;
  // Each prompt, reply and tool result names this id as its parent and then replaces it with its
  // own, which makes a session one chain.
  std::string last_id;  // parentId of the next entry
};

// First lays out the regular values, then lets the request's odd marker replace one of them. Since
// the messages columns keep the storage class they are given, a Real or Text set here reaches the
// reader as such.
std::vector<std::pair<std::string, SqlValue>> message_columns(const PlannedRequest& p) {
  const FixtureRequest& r = p.row;
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? SqlValue::Text(*s) : SqlValue::Null();
  };
  auto opt_int = [](const std::optional<std::int64_t>& v) {
    return v ? SqlValue::Int(*v) : SqlValue::Null();
  };
  std::vector<std::pair<std::string, SqlValue>> c = {
      {"id", SqlValue::Int(r.id)},
      {"session_file", r.file == RowFile::none ? SqlValue::Null() : SqlValue::Text(r.session_file)},
      {"entry_id", r.file == RowFile::none ? SqlValue::Null() : SqlValue::Text(r.entry_id)},
      {"timestamp", SqlValue::Int(r.timestamp)},
      {"provider", SqlValue::Text(r.provider)},
      {"model", SqlValue::Text(r.model)},
      {"folder", SqlValue::Text(r.folder)},
      {"agent_type", opt_text(r.agent_type)},
      {"api", SqlValue::Text(p.api)},
      {"input_tokens", SqlValue::Int(p.input)},
      {"output_tokens", SqlValue::Int(p.output)},
      {"cache_read_tokens", SqlValue::Int(p.cache_read)},
      {"cache_write_tokens", SqlValue::Int(p.cache_write)},
      {"total_tokens", SqlValue::Int(r.total_tokens)},
      {"premium_requests", SqlValue::Real(p.premium)},
      {"cost_total", SqlValue::Real(r.cost_total)},
      {"cost_input", SqlValue::Real(p.cost_input)},
      {"cost_output", SqlValue::Real(p.cost_output)},
      {"cost_cache_read", SqlValue::Real(p.cost_cache_read)},
      {"cost_cache_write", SqlValue::Real(p.cost_cache_write)},
      {"cost_no_cache_input", SqlValue::Real(p.cost_no_cache_input)},
      {"cost_unpriced", r.provider == "xai-oauth" ? SqlValue::Int(1) : SqlValue::Int(0)},
      {"duration", opt_int(p.duration)},
      {"ttft", opt_int(p.ttft)},
      {"stop_reason", opt_text(r.stop_reason)},
      {"error_message", opt_text(r.error_message)},
      {"service_tier", opt_text(p.service_tier)},
  };
  // Replaces the value of a listed column. A name that is not in the list changes nothing and
  // raises no error, so a typo here would leave the row regular.
  auto set = [&](std::string_view name, SqlValue v) {
    for (auto& [k, val] : c) {
      if (k == name) val = std::move(v);
    }
  };
  if (r.odd == "duration-real") set("duration", SqlValue::Real(1500.0));
  if (r.odd == "ttft-real") set("ttft", SqlValue::Real(250.5));
  if (r.odd == "premium-fraction") set("premium_requests", SqlValue::Real(2.5));
  if (r.odd == "premium-null") set("premium_requests", SqlValue::Null());
  if (r.odd == "premium-text") set("premium_requests", SqlValue::Text("1"));
  if (r.odd == "unpriced-real") set("cost_unpriced", SqlValue::Real(1.0));
  if (r.odd == "unpriced-text") set("cost_unpriced", SqlValue::Text("1"));
  if (r.odd == "unpriced-null") set("cost_unpriced", SqlValue::Null());
  // The length is given because the text starts with a zero byte; built from the literal alone,
  // the string would be empty.
  if (r.odd == "tier-blob") set("service_tier", SqlValue::Blob(std::string("\x00\xff", 2)));
  if (r.odd == "agent-empty") set("agent_type", SqlValue::Text(""));
  // Only the column changes: total_tokens still includes the number that was planned for cache
  // writes.
  if (r.odd == "tokens-text") set("cache_write_tokens", SqlValue::Text("n/a"));
  if (r.odd == "error-invalid-utf8") {
    set("error_message", SqlValue::Text(std::string("quota \xff\xfe exceeded")));
  }
  return c;
}

// Writes the message and one row per tool call, all with the same file and entry id, which is what
// the tool rollup joins on. Tool rows take file and id without a NULL case, so a request without a
// file must have an empty tools list.
void insert_request(sqlite3* db, const PlannedRequest& p) {
  insert_row(db, "messages", message_columns(p));
  const auto calls = static_cast<std::int64_t>(p.tools.size());
  for (size_t i = 0; i < p.tools.size(); ++i) {
    const ToolCall& t = p.tools[i];
    insert_row(
        db, "tool_calls",
        {{"session_file", SqlValue::Text(p.row.session_file)},
         {"entry_id", SqlValue::Text(p.row.entry_id)},
         {"timestamp", SqlValue::Int(p.row.timestamp + 1 + static_cast<std::int64_t>(i))},
         {"tool_name", SqlValue::Text(t.name)},
         {"model", SqlValue::Text(p.row.model)},
         {"provider", SqlValue::Text(p.row.provider)},
         {"is_error", SqlValue::Int(t.error ? 1 : 0)},
         {"args_chars", SqlValue::Int(t.args_chars)},
         {"result_chars", t.result_chars < 0 ? SqlValue::Null() : SqlValue::Int(t.result_chars)},
         {"calls_in_turn", SqlValue::Int(calls)}});
  }
}

}  // namespace

// Works in stages that depend on their order: regular sessions, the sub-agent run, the stray row,
// odd values, late marks, databases, savings log, session files. Later stages draw from the same
// generator, so a change in an early one shifts the later data. Set now_ms as well as the seed for
// repeatable times; with 0 the current time is used.
StatsFixture make_stats_fixture(const fs::path& root, const StatsFixtureOptions& o) {
  Gen g(o.seed);
  StatsFixture fx;
  fx.root = root;
  fx.config_dir = root / "config";
  fx.agent_dir = root / "agent";
  fx.sessions_dir = fx.agent_dir / "sessions";
  fx.stats_db = fx.config_dir / "stats.db";
  fx.agent_db = fx.agent_dir / "agent.db";
  fx.now_ms = o.now_ms;
  if (fx.now_ms == 0) {
    using namespace std::chrono;
    fx.now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  fs::create_directories(fx.config_dir);
  fs::create_directories(fx.sessions_dir);

  const std::int64_t now = fx.now_ms;
  const int nproj = std::clamp(o.projects, 1, 5);
  const int nsess = std::max(1, o.sessions);
  // 600 requests over 12 sessions give 50 each. With fewer requests than sessions each session
  // still gets one, so 5 requests over 8 sessions become 8.
  const int per_session = std::max(1, o.requests / nsess);
  // Computed in 64 bits because 60 days are already 5,184,000,000 ms, too much for a 32-bit int.
  const std::int64_t span = std::int64_t{std::max(1, o.span_days)} * 86'400'000;
  // An allowance of 100 s per request plus ten minutes; 50 requests give 5,600,000 ms. It is an
  // estimate and not a bound, since one request and the pause after it can take about 120 s.
  const std::int64_t session_len = std::int64_t{per_session} * 100'000 + 600'000;

  std::vector<PlannedSession> sessions;
  std::vector<PlannedRequest> planned;
  // Shared by all sessions, so no two requests have the same timestamp. A taken time moves on by a
  // millisecond until it is free, which also leaves exactly one newest request.
  std::set<std::int64_t> used_ts;

  // Plans one request and appends its entries to s at the same time. The time may be moved, so
  // callers continue from the returned row's timestamp and not from the t they passed. The
  // returned reference points into planned and holds only until the next call.
  auto add_request = [&](PlannedSession& s, const Model& m, std::int64_t t,
                         const std::optional<std::string>& agent_type, bool as_usage_entry,
                         std::vector<ToolCall> tools) -> PlannedRequest& {
    while (!used_ts.insert(t).second) ++t;
    PlannedRequest p;
    FixtureRequest& r = p.row;
    // Ids run from 1 in planning order and are written to the database as they are, so id - 1 is
    // also the index in StatsFixture::requests.
    r.id = static_cast<std::int64_t>(planned.size()) + 1;
    r.timestamp = t;
    // For a compressed session the last three characters, ".gz", are cut off. The row then names
    // the file as it was before compression, while the session's own info.file keeps the suffix.
    r.session_file =
        s.info.gzip ? s.path.string().substr(0, s.path.string().size() - 3) : s.path.string();
    r.file = s.info.gzip ? RowFile::gzipped_later : RowFile::plain;
    r.entry_id = g.hex(8);
    r.entry_type = as_usage_entry ? "model_usage" : "message";
    r.model = m.id;
    r.provider = m.provider;
    r.folder = s.info.folder;
    r.agent_type = agent_type;
    p.api = m.api;
    p.input = g.range(400, 20'000);
    p.output = g.range(20, 3'000);
    p.cache_read = g.chance(60) ? g.range(1'000, 80'000) : 0;
    p.cache_write = g.chance(30) ? g.range(100, 5'000) : 0;
    r.total_tokens = p.input + p.output + p.cache_read + p.cache_write;
    p.cost_input = p.input * m.in_price;
    p.cost_output = p.output * m.out_price;
    // Cached tokens cost a tenth of the input price to read and 1.25 times that price to write.
    // With 1,000 input and 9,000 cached tokens at 3e-6, the cost is 0.003 + 0.0027 = 0.0057, while
    // cost_no_cache_input is 10,000 * 3e-6 = 0.03.
    p.cost_cache_read = p.cache_read * m.in_price * 0.1;
    p.cost_cache_write = p.cache_write * m.in_price * 1.25;
    p.cost_no_cache_input = p.cache_read > 0 ? (p.input + p.cache_read) * m.in_price : 0;
    r.cost_total = p.cost_input + p.cost_output + p.cost_cache_read + p.cost_cache_write;
    p.premium = g.chance(10) ? 1 : 0;
    p.service_tier = g.chance(20) ? std::optional<std::string>("priority") : std::nullopt;
    // One draw picks the outcome: 0 to 7 is an error, 8 to 10 aborted, 11 and 12 no stop reason,
    // and the remaining 87 values a normal end.
    const int roll = static_cast<int>(g.range(0, 99));
    if (roll < 8) {
      r.stop_reason = "error";
      r.error_message = g.chance(50) ? "429 Too Many Requests: rate limit reached"
                                     : "upstream connect error (503)";
    } else if (roll < 11) {
      r.stop_reason = "aborted";
      r.error_message = "Request was aborted";
    } else if (roll < 13) {
      r.stop_reason = std::nullopt;
    } else {
      r.stop_reason = tools.empty() ? "stop" : "toolUse";
    }
    // An empty optional compares unequal to any text, so requests without a stop reason get
    // timings too. Aborted ones have no ttft, and their duration is either missing or 0.
    if (r.stop_reason != "aborted") {
      p.duration = g.range(800, 60'000);
      // The upper bound is limited by the duration, so the first token does not come after the
      // end. The shortest duration is 800, so the range from 150 is never empty.
      p.ttft = g.range(150, std::min<std::int64_t>(5'000, *p.duration));
    } else if (g.chance(50)) {
      p.duration = 0;
    }
    p.tools = std::move(tools);
    p.prompt = g.pick(kPrompts);

    // The session entries of the request: the prompt, the reply, tool results.
    std::string user_id = g.hex(8);
    // parentId is null only while last_id is empty, as in the stray file, which has no header. The
    // prompt lies 1500 ms before the request, the same offset the user_messages rows use. The
    // extra braces around the text make content an array with one object.
    s.entries.push_back({{"type", "message"},
                         {"id", user_id},
                         {"parentId", s.last_id.empty() ? json(nullptr) : json(s.last_id)},
                         {"timestamp", iso_time(t - 1500)},
                         {"message",
                          {{"role", "user"},
                           {"content", {{{"type", "text"}, {"text", p.prompt}}}},
                           {"timestamp", t - 1500}}}});
    s.last_id = user_id;
    if (as_usage_entry) {
      // A usage entry has an id, a model and a cost but no message, so a reader that follows
      // assistant replies does not see it, although the database has a messages row for it.
      s.entries.push_back({{"type", "model_usage"},
                           {"id", r.entry_id},
                           {"parentId", s.last_id},
                           {"timestamp", iso_time(t)},
                           {"model", r.model},
                           {"provider", r.provider},
                           {"purpose", "compaction"},
                           {"usage", usage_json(p)}});
    } else {
      json content = json::array({{{"type", "text"}, {"text", "Looking into it."}}});
      for (const auto& tc : p.tools) {
        content.push_back({{"type", "toolCall"},
                           {"id", tc.id},
                           {"name", tc.name},
                           {"arguments", {{"path", "src/main.ts"}}}});
      }
      // A missing stop reason is written as "stop" here while the database row holds NULL, so the
      // two sources differ for those requests.
      json msg = {{"role", "assistant"},
                  {"model", r.model},
                  {"provider", r.provider},
                  {"api", p.api},
                  {"content", content},
                  {"usage", usage_json(p)},
                  {"stopReason", r.stop_reason ? json(*r.stop_reason) : json("stop")},
                  {"timestamp", t}};
      if (p.duration) msg["duration"] = *p.duration;
      if (p.ttft) msg["ttft"] = *p.ttft;
      if (r.error_message) msg["errorMessage"] = *r.error_message;
      // The entry's own timestamp is the end of the reply, while the timestamp inside the message
      // is its start. The database uses the start.
      s.entries.push_back({{"type", "message"},
                           {"id", r.entry_id},
                           {"parentId", s.last_id},
                           {"timestamp", iso_time(t + p.duration.value_or(0))},
                           {"message", msg}});
    }
    s.last_id = r.entry_id;
    // The tools run one after another from the end of the reply. Each start is logged 5 ms in, and
    // a tool takes at least 20 ms, so a result comes after its start.
    std::int64_t tt = t + p.duration.value_or(0);
    for (const auto& tc : p.tools) {
      // This entry has no id and no parent and does not change last_id, so it stays outside the
      // chain and is tied to its call only by toolCallId.
      s.entries.push_back({{"type", "custom"},
                           {"customType", "tool_execution_start"},
                           {"timestamp", iso_time(tt + 5)},
                           {"data", {{"toolCallId", tc.id}, {"args", {{"path", "src/main.ts"}}}}}});
      std::string rid = g.hex(8);
      tt += g.range(20, 4'000);
      s.entries.push_back({{"type", "message"},
                           {"id", rid},
                           {"parentId", s.last_id},
                           {"timestamp", iso_time(tt)},
                           {"message",
                            {{"role", "toolResult"},
                             {"toolCallId", tc.id},
                             {"toolName", tc.name},
                             {"content", {{{"type", "text"}, {"text", "ok"}}}},
                             {"isError", tc.error},
                             {"timestamp", tt}}}});
      s.last_id = rid;
    }
    // The move has to come last: r refers into p, and the entries above are built from both.
    planned.push_back(std::move(p));
    return planned.back();
  };

  auto make_tools = [&]() {
    std::vector<ToolCall> tools;
    const int n = g.chance(55) ? static_cast<int>(g.range(1, 3)) : 0;
    for (int i = 0; i < n; ++i) {
      // Values in braces are evaluated from left to right, so the draws have a fixed order. About
      // one call in ten gets -1, for an unknown result size.
      tools.push_back({"call_" + g.hex(10), g.pick(kTools), g.range(10, 400),
                       g.chance(10) ? -1 : g.range(0, 20'000), g.chance(8)});
    }
    return tools;
  };

  for (int si = 0; si < nsess; ++si) {
    PlannedSession s;
    s.info.folder = kFolders[si % nproj];
    // Sessions run from the oldest to the newest, span / nsess apart. With 12 sessions over 60
    // days the first starts 55 days back and the last today, each moved a further 30 minutes to 2
    // hours into the past.
    std::int64_t start = now - span * (nsess - 1 - si) / nsess - g.range(1'800'000, 7'200'000);
    // Moves a late start back so that the session has its allowance before now. With 50 requests
    // that is at least 5,600,000 ms, about 93 minutes.
    start = std::min(start, now - session_len);
    s.info.started_ms = start;
    // The oldest sessions but the very first get compressed.
    s.info.gzip = si >= 1 && si <= o.gzip_sessions && si + 1 < nsess;
    std::string name = session_file_name(start, g.hex(8));
    // With gzip_sessions 2 and 12 sessions, sessions 1 and 2 are compressed. The last session
    // stays plain whatever the option says, which the sub-agent step relies on when it falls back
    // to it.
    if (s.info.gzip) name += ".gz";
    s.path = fx.sessions_dir / project_dir_name(s.info.folder) / name;
    s.info.file = s.path.string();
    std::string session_id = g.hex(8) + "-" + g.hex(4) + "-" + g.hex(4);
    json header = {{"type", "session"},
                   {"version", 3},
                   {"id", session_id},
                   {"timestamp", iso_time(start)},
                   {"cwd", s.info.folder}};
    // A title in the header, or (named later) in a title entry, which the
    // agent writes on the first line, before the header.
    if (si % 3 == 0) {
      // Two sessions in three have a title, 8 of 12. The third kind leaves info.title empty, so
      // tests can check that a missing title is reported as missing.
      s.info.title = kTitles[si % 6];
      header["title"] = *s.info.title;
    }
    if (si % 3 == 1) {
      s.info.title = kTitles[si % 6];
      s.entries.push_back({{"type", "title"}, {"title", *s.info.title}});
    }
    s.entries.push_back(header);
    // The first prompt's parent is the session header.
    s.last_id = session_id;
    const Model& main_model = kModels[g.range(0, 3)];
    s.entries.push_back(
        {{"type", "session_init"}, {"agent", "main"}, {"resolvedModel", main_model.id}});
    sessions.push_back(std::move(s));
    // Taken after the push, since s has been moved from. The reference stays valid through the
    // inner loop because add_request grows planned and not sessions.
    PlannedSession& ps = sessions.back();
    std::int64_t t = start + g.range(2'000, 30'000);
    // The last session takes what the division left over: 10 requests over 3 sessions give 3, 3
    // and 4.
    const int count =
        si + 1 == nsess ? std::max(1, o.requests - per_session * (nsess - 1)) : per_session;
    for (int k = 0; k < count; ++k) {
      const Model& m = g.chance(85) ? main_model : kModels[g.range(0, 3)];
      // The second request of a longer session is a compaction, which makes
      // no tool calls.
      const bool compaction = count >= 3 && k == 1;
      // The tools are drawn for a compaction as well and then thrown away, so the draws used here
      // do not depend on whether the request is one.
      auto tools = make_tools();
      if (compaction) tools.clear();
      auto& p = add_request(ps, m, t, std::nullopt, compaction, std::move(tools));
      // The next request starts 5 to 60 s after this reply ended. A missing duration counts as 0.
      t = p.row.timestamp + p.duration.value_or(0) + g.range(5'000, 60'000);
    }
  }

  // A sub-agent run: the parent's "task" result names the sub-agent's file,
  // which lies in the folder named like the parent file without ".jsonl".
  if (o.subagent && !sessions.empty()) {
    // Takes the middle session, index 6 of 12. A pointer is used because the choice may change.
    // The parent must be plain, as the path below is made by cutting ".jsonl" off its name.
    PlannedSession* parent_ptr = &sessions[sessions.size() / 2];
    if (parent_ptr->info.gzip) parent_ptr = &sessions.back();
    PlannedSession& parent = *parent_ptr;
    const Model& m = kModels[0];
    std::string stem = "explore-" + g.hex(6);
    const std::int64_t t0 = parent.info.started_ms + 45'000;
    PlannedSession sub;
    sub.info.folder = parent.info.folder;
    sub.info.parent = parent.info.file;
    std::string pfile = parent.path.string();
    // The 6 characters cut off are ".jsonl", so a parent "/s/a.jsonl" puts the run at
    // "/s/a/explore-1f2e3d.jsonl".
    sub.path = fs::path(pfile.substr(0, pfile.size() - 6)) / (stem + ".jsonl");
    sub.info.file = sub.path.string();
    sub.info.started_ms = t0;
    std::string sub_id = g.hex(8);
    sub.entries.push_back({{"type", "session"},
                           {"version", 3},
                           {"id", sub_id},
                           {"timestamp", iso_time(t0)},
                           {"cwd", sub.info.folder},
                           {"parentSession", parent.info.file}});
    sub.entries.push_back({{"type", "session_init"}, {"agent", "explore"}});
    sub.last_id = sub_id;
    std::int64_t t = t0 + 1'000;
    for (int k = 0; k < 3; ++k) {
      // The "explore" agent type keeps these rows out of the odd values below, which take only
      // rows without one.
      auto& p = add_request(sub, m, t, std::string("explore"), false, {});
      t = p.row.timestamp + p.duration.value_or(0) + 2'000;
    }
    // Added at the end of the parent's entries although its time lies near the parent's start, so
    // entry order and time order differ here. last_id need not move on, since nothing follows. The
    // task call is no ToolCall, so tool_calls has no row for it.
    parent.entries.push_back({{"type", "message"},
                              {"id", g.hex(8)},
                              {"parentId", parent.last_id},
                              {"timestamp", iso_time(t + 500)},
                              {"message",
                               {{"role", "toolResult"},
                                {"toolCallId", "call_task_" + g.hex(6)},
                                {"toolName", "task"},
                                {"details",
                                 {{"results",
                                   {{{"id", stem},
                                     {"agent", "explore"},
                                     {"task", "find the callers of parseConfig"},
                                     {"durationMs", t - t0}}}}}},
                                {"timestamp", t + 500}}}});
    // Must come after the last use of parent, because growing the vector can move its elements.
    sessions.push_back(std::move(sub));
  }

  // A row whose file lies outside the sessions folder, with a real entry there.
  if (o.stray_row && !sessions.empty()) {
    // This session is not added to sessions, so it is written right here. Its request appears in
    // StatsFixture::requests, but the file is not listed in StatsFixture::sessions.
    PlannedSession stray;
    stray.path = root / "outside" / "stray.jsonl";
    stray.info.folder = kFolders[0];
    stray.info.file = stray.path.string();
    add_request(stray, kModels[1], now - 5 * 86'400'000 + g.range(0, 3'600'000), std::nullopt,
                false, {});
    planned.back().row.file = RowFile::outside;
    write_session_file(stray.path, stray.entries);
  }

  // Odd storage classes and NULLs, each on its own plain row.
  if (o.odd_values) {
    static constexpr const char* kOdd[] = {
        "duration-real", "ttft-real",          "premium-fraction", "premium-null", "premium-text",
        "unpriced-real", "unpriced-text",      "unpriced-null",    "tier-blob",    "agent-empty",
        "tokens-text",   "error-invalid-utf8", "no-file"};
    // Hands the kinds out in order to rows whose id is divisible by 3. With 50 requests per
    // session, ids 3 to 39 take all thirteen, so they all fall in the first session. With too few
    // suitable rows the later kinds are left out without an error. Only the planned row changes:
    // its session entry is already built and keeps the regular values.
    size_t next = 0;
    for (auto& p : planned) {
      if (next == std::size(kOdd)) break;
      if (p.row.file != RowFile::plain || p.row.agent_type || p.row.entry_type != "message") {
        continue;
      }
      if (p.row.id % 3 != 0) continue;
      p.row.odd = kOdd[next++];
      // These two rows move to the provider without prices, and their costs drop to 0 to match.
      // The model name stays as it was drawn.
      if (p.row.odd == "unpriced-real" || p.row.odd == "unpriced-null") {
        p.row.provider = "xai-oauth";
        p.row.cost_total = 0;
        p.cost_input = p.cost_output = p.cost_cache_read = p.cost_cache_write = 0;
      }
      if (p.row.odd == "error-invalid-utf8") {
        p.row.stop_reason = "error";
        // The expected text as a reader should return it, with U+FFFD for each of the two invalid
        // bytes that message_columns writes to the database.
        p.row.error_message = "quota \xef\xbf\xbd\xef\xbf\xbd exceeded";
      }
      if (p.row.odd == "agent-empty") p.row.agent_type = "";
      if (p.row.odd == "no-file") {
        p.row.file = RowFile::none;
        p.row.session_file.clear();
        p.row.entry_id.clear();
        // Without a file and entry id the tool calls could not be joined to a message, so they
        // leave the database and the savings log. The session file still has them.
        p.tools.clear();
      }
    }
  }

  // Late rows: the newest request and a few others, written after the
  // rollups, so their hours and sessions are dirty.
  if (o.late_requests > 0 && !planned.empty()) {
    auto newest = std::max_element(planned.begin(), planned.end(), [](auto& a, auto& b) {
      return a.row.timestamp < b.row.timestamp;
    });
    newest->row.late = true;
    // i starts at 1 because the newest row already counts. Picks that are late already or have no
    // file are tried again, and the guard stops after 1000 tries, so a small tree may end with
    // fewer late rows than asked for.
    for (int i = 1, guard = 0; i < o.late_requests && guard < 1000; ++guard) {
      auto& p =
          planned[static_cast<size_t>(g.range(0, static_cast<std::int64_t>(planned.size()) - 1))];
      if (p.row.late || p.row.file == RowFile::none) continue;
      p.row.late = true;
      ++i;
    }
  }

  if (o.stats_db) {
    fs::remove(fx.stats_db);
    auto db = open_writable(fx.stats_db);
    create_stats_schema(db.get());
    // One transaction for all rows avoids a commit per insert. If anything throws, closing the
    // connection rolls it back.
    exec_sql(db.get(), "BEGIN");
    for (const auto& p : planned) {
      if (!p.row.late) insert_request(db.get(), p);
    }
    // Must stand between the two passes over planned. Called after the late rows, it would fold
    // them in, and the dirty marks below would describe hours that are already up to date.
    rebuild_rollups(db.get());
    std::set<std::int64_t> hours;
    std::set<std::string> dirty_files;
    for (const auto& p : planned) {
      if (!p.row.late) continue;
      insert_request(db.get(), p);
      // Integer division cuts the time down to its hour: 1736937045123 becomes 1736935200000,
      // which is 10:00 UTC for 10:30:45.123. The set keeps one entry per hour however many late
      // rows fall in it.
      hours.insert(p.row.timestamp / 3'600'000 * 3'600'000);
      if (p.row.file != RowFile::none) dirty_files.insert(p.row.session_file);
    }
    for (auto h : hours) insert_row(db.get(), "rollup_dirty", {{"bucket", SqlValue::Int(h)}});
    for (auto& f : dirty_files) {
      insert_row(db.get(), "session_dirty", {{"session_file", SqlValue::Text(f)}});
    }
    // The sets are sorted, so tests get both lists in ascending order without duplicates.
    fx.dirty_hours.assign(hours.begin(), hours.end());
    fx.dirty_sessions.assign(dirty_files.begin(), dirty_files.end());

    // What the user typed, with the agent's frustration signals and verdicts.
    for (const auto& p : planned) {
      // Every planned request gets a user message, including compactions, late rows and the
      // sub-agent's, so the count equals the number of requests plus the one added after the loop.
      const bool yelling = p.prompt.find("WHY") != std::string::npos;
      const bool negation = p.prompt.find("não") != std::string::npos;
      // std::hash may differ between standard libraries, so tests should not hard-code this value.
      // The verdicts below repeat the same expression, and the two must stay equal for a message
      // to find its verdict.
      std::string hash = "h" + std::to_string(std::hash<std::string>{}(p.prompt) % 1'000'000);
      insert_row(db.get(), "user_messages",
                 {{"timestamp", SqlValue::Int(p.row.timestamp - 1500)},
                  {"model", SqlValue::Text(p.row.model)},
                  {"provider", SqlValue::Text(p.row.provider)},
                  {"prose", SqlValue::Text(p.prompt)},
                  {"prose_hash", SqlValue::Text(hash)},
                  {"yelling", SqlValue::Int(yelling ? 1 : 0)},
                  {"profanity", SqlValue::Int(0)},
                  {"anguish", SqlValue::Int(yelling ? 1 : 0)},
                  {"negation", SqlValue::Int(negation ? 1 : 0)},
                  {"repetition", SqlValue::Int(0)},
                  {"blame", SqlValue::Int(yelling ? 1 : 0)}});
    }
    insert_row(db.get(), "user_messages",
               {{"timestamp", SqlValue::Int(now - 7'200'000)}, {"prose", SqlValue::Text("")}});
    // One verdict per distinct text, not per message. Prompts with neither marker get none, so a
    // reader also meets messages that were not judged.
    for (const char* prompt : kPrompts) {
      std::string text = prompt;
      std::string hash = "h" + std::to_string(std::hash<std::string>{}(text) % 1'000'000);
      if (text.find("WHY") != std::string::npos) {
        insert_row(db.get(), "frustration_verdicts",
                   {{"prose_hash", SqlValue::Text(hash)},
                    {"p_annoyed", SqlValue::Real(0.82)},
                    {"p_angry", SqlValue::Real(0.35)},
                    {"target", SqlValue::Text("assistant")}});
      } else if (text.find("não") != std::string::npos) {
        insert_row(db.get(), "frustration_verdicts",
                   {{"prose_hash", SqlValue::Text(hash)},
                    {"p_annoyed", SqlValue::Real(0.4)},
                    {"p_angry", SqlValue::Real(0.05)},
                    {"target", SqlValue::Text("tool")}});
      }
    }
    exec_sql(db.get(), "COMMIT");
  }

  if (o.agent_db) {
    fs::remove(fx.agent_db);
    auto db = open_writable(fx.agent_db);
    create_agent_schema(db.get());
    exec_sql(db.get(), "BEGIN");
    for (const Model& m : kModels) {
      insert_row(db.get(), "model_perf",
                 {{"model_key", SqlValue::Text(std::string(m.provider) + "/" + m.id)},
                  {"samples", SqlValue::Int(g.range(5, 500))},
                  {"output_tokens", SqlValue::Int(g.range(10'000, 900'000))},
                  {"gen_ms", SqlValue::Int(g.range(60'000, 9'000'000))},
                  {"ttft_samples", SqlValue::Int(g.range(5, 500))},
                  {"ttft_ms", SqlValue::Int(g.range(10'000, 900'000))},
                  {"updated_at", SqlValue::Int(now - g.range(0, 86'400'000))}});
    }
    // SQLite allows NULL in a primary key that is not INTEGER, so this insert succeeds and gives
    // the reader a row without a model to cope with.
    insert_row(db.get(), "model_perf",
               {{"model_key", SqlValue::Null()}, {"samples", SqlValue::Int(1)}});
    struct Account {
      const char* provider;
      const char* key;
      const char* email;
    };
    constexpr Account kAccounts[] = {{"anthropic", "acct-a1", "ana@example.com"},
                                     {"anthropic", "acct-a2", nullptr},
                                     {"openai", "acct-o1", "ana@example.com"}};
    for (const Account& a : kAccounts) {
      // Seven days in steps of six hours are 28 samples; with two windows and three accounts that
      // makes 168 rows. The last step lies six hours before now, so the added minute at most does
      // not reach into the future.
      for (std::int64_t t = now - 7 * 86'400'000; t < now; t += 6 * 3'600'000) {
        for (const char* window : {":primary", ":secondary"}) {
          const bool primary = std::string_view(window) == ":primary";
          // Hundredths from 0 to 1. Only a draw of 100 gives exactly 1.0 and the "exhausted"
          // status. The fraction is replaced by NULL in a separate draw, so a row can be exhausted
          // without showing a fraction.
          double used = static_cast<double>(g.range(0, 100)) / 100.0;
          insert_row(db.get(), "usage_history",
                     {{"recorded_at", SqlValue::Int(t + g.range(0, 60'000))},
                      {"provider", SqlValue::Text(a.provider)},
                      {"account_key", SqlValue::Text(a.key)},
                      {"email", a.email ? SqlValue::Text(a.email) : SqlValue::Null()},
                      {"account_id", SqlValue::Text(std::string(a.key) + "-id")},
                      {"limit_id", SqlValue::Text(std::string(a.provider) + ":usage" + window)},
                      {"label", SqlValue::Text("Usage")},
                      {"window_label", SqlValue::Text(primary ? "5h" : "weekly")},
                      {"used_fraction", g.chance(5) ? SqlValue::Null() : SqlValue::Real(used)},
                      {"status", used >= 1.0 ? SqlValue::Text("exhausted") : SqlValue::Null()}});
        }
      }
    }
    exec_sql(db.get(), "COMMIT");
  }

  if (o.savings_log) {
    // One saving per tool call of the requests, a repeated line (which the
    // reader must count once) and a line that is not JSON. Its own generator
    // keeps everything else the same whether or not the log is written.
    Gen sg(o.seed ^ 0x5a5a5a5aULL);
    std::string text;
    for (const auto& p : planned) {
      // Skips the row without a file, as a saving is tied to its session by this path.
      if (p.row.session_file.empty()) continue;
      for (const auto& tc : p.tools) {
        json line = {{"ts", p.row.timestamp + 50},
                     {"session", p.row.session_file},
                     {"toolCallId", tc.id},
                     {"tool", tc.name},
                     {"savedTokens", sg.range(10, 5'000)}};
        text += line.dump() + "\n";
        // The repeat is byte for byte the same line, with the same session and toolCallId, and
        // follows the first directly.
        if (sg.chance(10)) text += line.dump() + "\n";
      }
    }
    text += "not json\n";
    std::ofstream out(fx.config_dir / "verivovidov-savings.jsonl",
                      std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("write savings log");
  }

  // Written last because the sub-agent step adds an entry to its parent after the parent's own
  // requests are planned.
  for (auto& s : sessions) {
    write_session_file(s.path, s.entries, s.info.gzip);
    fx.sessions.push_back(s.info);
  }
  // Copied after the odd and late marks are set, so tests see them. The order is still that of the
  // ids.
  for (auto& p : planned) fx.requests.push_back(p.row);
  return fx;
}

}  // namespace kestrun_test
