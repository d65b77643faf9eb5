/*
 * Builds a synthetic statistics database from scratch and returns its row counts. One loop makes
 * up sessions and their requests in rising time order, writing through two prepared statements
 * inside a single transaction. When the timestamps reach the last day, the rollups are rebuilt
 * from the rows so far; the hours of later requests are collected in a set and written as dirty at
 * the end. Random choices come from one fixed-seed generator, so adding, removing or reordering a
 * draw changes the data that follows.
 */
#include "heavy_fixture.hpp"

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "stats_fixture.hpp"

namespace kestrun_bench {

namespace {

using kestrun_test::exec_sql;

struct Model {
  const char* id;
  const char* provider;
  double in_price, out_price;
};
// Indexes are drawn with range(0, 5) in two places below, so a change in the number of entries
// must be matched there.
constexpr Model kModels[] = {
    {"claude-sonnet-4", "anthropic", 3e-6, 15e-6},
    {"claude-opus-4", "anthropic", 15e-6, 75e-6},
    {"gpt-5", "openai", 1.25e-6, 10e-6},
    {"gpt-5-mini", "openai", 0.25e-6, 2e-6},
    {"grok-4", "xai-oauth", 0, 0},
    {"gemini-2.5-pro", "google", 1.25e-6, 10e-6},
};
constexpr const char* kTools[] = {"read", "grep", "bash", "edit", "glob", "write", "task"};

// Owns one prepared INSERT that is bound and run again for each row. Bindings survive
// sqlite3_reset, so a column that may be NULL has to be bound on both paths, or it keeps the
// previous row's value.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  void i(int pos, std::int64_t v) { sqlite3_bind_int64(s_, pos, v); }
  void d(int pos, double v) { sqlite3_bind_double(s_, pos, v); }
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so temporaries may be passed.
  void t(int pos, const std::string& v) {
    sqlite3_bind_text(s_, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void null(int pos) { sqlite3_bind_null(s_, pos); }
  void run() {
    if (sqlite3_step(s_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

}  // namespace

HeavyStats make_heavy_stats_db(const std::filesystem::path& path, std::int64_t now,
                               std::int64_t requests, int days) {
  std::filesystem::remove(path);
  auto db = kestrun_test::open_writable(path);
  // No rollback journal is kept, so a failed build can't be rolled back; the next call starts by
  // removing the file.
  exec_sql(db.get(), "PRAGMA journal_mode = OFF");
  kestrun_test::create_stats_schema(db.get());
  std::mt19937_64 rng(17);
  // Both ends are inclusive and hi must not be below lo: range(1, 3) is 1 plus a remainder of 0 to
  // 2.
  auto range = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };

  Stmt msg(db.get(),
           "INSERT INTO messages (id, session_file, entry_id, timestamp, provider, model, folder, "
           "agent_type, api, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
           "total_tokens, premium_requests, cost_total, cost_input, cost_output, cost_cache_read, "
           "cost_cache_write, cost_no_cache_input, cost_unpriced, duration, ttft, stop_reason, "
           "error_message, service_tier) VALUES "
           "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
           "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)");
  Stmt tool(db.get(),
            "INSERT INTO tool_calls (session_file, entry_id, timestamp, tool_name, model, "
            "provider, is_error, args_chars, result_chars, calls_in_turn) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");

  const std::int64_t span = std::int64_t{days} * 86'400'000;
  // 730 days and 1,000,000 requests give a step of 63,072 ms. The jitter added later is at most
  // half a step, so timestamps never run backwards, which the single switch to late rows relies
  // on. The max avoids dividing by zero.
  const std::int64_t step = span / std::max<std::int64_t>(1, requests);
  const std::int64_t late_from = now - 86'400'000;  // the last day comes after the rollups
  std::int64_t id = 0;
  std::int64_t t = 0;
  std::set<std::int64_t> dirty;
  bool rolled_up = false;
  exec_sql(db.get(), "BEGIN");
  while (id < requests) {
    // One session: a folder, a main model, a run of requests.
    const std::string folder = "/home/dev/project-" + std::to_string(range(1, 14));
    const Model& main_model = kModels[range(0, 5)];
    const std::string file = "/home/dev/.kestrun/agent/sessions/--home--dev--project/" +
                             std::to_string(t) + "_" + std::to_string(id) + ".jsonl";
    const std::int64_t n = range(20, 300);
    for (std::int64_t k = 0; k < n && id < requests; ++k) {
      t = now - span + id * step + range(0, step / 2);
      // This must run before the request at t is inserted, so that request stays out of the
      // rollups.
      if (!rolled_up && t >= late_from) {
        kestrun_test::rebuild_rollups(db.get());
        rolled_up = true;
      }
      // Rounds down to the start of the hour: 7,500,000 becomes 7,200,000. The set keeps one entry
      // per hour however many requests fall in it.
      if (rolled_up) dirty.insert(t / 3'600'000 * 3'600'000);
      ++id;
      const Model& m = range(0, 99) < 90 ? main_model : kModels[range(0, 5)];
      const bool sub = range(0, 99) < 12;
      const std::int64_t in = range(300, 30'000), out = range(10, 4'000);
      const std::int64_t cr = range(0, 99) < 70 ? range(1'000, 120'000) : 0;
      const std::int64_t cw = range(0, 99) < 30 ? range(100, 8'000) : 0;
      const double ci = in * m.in_price, co = out * m.out_price, ccr = cr * m.in_price * 0.1,
                   ccw = cw * m.in_price * 1.25;
      const int roll = static_cast<int>(range(0, 99));
      const std::string entry = std::to_string(id);
      msg.i(1, id);
      msg.t(2, file);
      msg.t(3, entry);
      msg.i(4, t);
      msg.t(5, m.provider);
      msg.t(6, m.id);
      msg.t(7, folder);
      if (sub) {
        msg.t(8, range(0, 1) ? "explore" : "plan");
      } else {
        msg.null(8);
      }
      msg.t(9, "messages");
      msg.i(10, in);
      msg.i(11, out);
      msg.i(12, cr);
      msg.i(13, cw);
      msg.i(14, in + out + cr + cw);
      msg.d(15, range(0, 99) < 5 ? 1 : 0);
      msg.d(16, ci + co + ccr + ccw);
      msg.d(17, ci);
      msg.d(18, co);
      msg.d(19, ccr);
      msg.d(20, ccw);
      // With cache reads, this is the input cost had they been charged at the full price: 1,000
      // input and 10,000 cached tokens at 3e-6 give 0.033, against 0.003 + 0.003 with the
      // discount.
      msg.d(21, cr > 0 ? (in + cr) * m.in_price : 0);
      msg.i(22, m.in_price == 0 ? 1 : 0);
      // One roll settles both timing and outcome: 0 to 2 is an error without timings, 3 to 5 an
      // error with them, 6 and 7 an abort, the rest a normal finish.
      if (roll < 3) {
        msg.null(23);
        msg.null(24);
      } else {
        const std::int64_t dur = range(500, 90'000);
        msg.i(23, dur);
        msg.i(24, range(100, std::min<std::int64_t>(6'000, dur)));
      }
      const int ncalls = range(0, 99) < 55 ? static_cast<int>(range(1, 3)) : 0;
      if (roll < 6) {
        msg.t(25, "error");
        msg.t(26, "429 Too Many Requests");
      } else if (roll < 8) {
        msg.t(25, "aborted");
        msg.t(26, "Request was aborted");
      } else {
        msg.t(25, ncalls ? "toolUse" : "stop");
        msg.null(26);
      }
      msg.null(27);
      msg.run();
      for (int c = 0; c < ncalls; ++c) {
        tool.t(1, file);
        tool.t(2, entry);
        tool.i(3, t + 1 + c);
        tool.t(4, kTools[range(0, 6)]);
        tool.t(5, m.id);
        tool.t(6, m.provider);
        tool.i(7, range(0, 99) < 6 ? 1 : 0);
        tool.i(8, range(10, 600));
        tool.i(9, range(0, 40'000));
        tool.i(10, ncalls);
        tool.run();
      }
    }
  }
  // Reached when no request fell in the last day, for example with none at all; dirty is then
  // empty.
  if (!rolled_up) kestrun_test::rebuild_rollups(db.get());
  for (std::int64_t h : dirty) {
    kestrun_test::insert_row(db.get(), "rollup_dirty",
                             {{"bucket", kestrun_test::SqlValue::Int(h)}});
  }
  exec_sql(db.get(), "COMMIT");

  HeavyStats s;
  s.requests = count(db.get(), "SELECT COUNT(*) FROM messages");
  s.tool_calls = count(db.get(), "SELECT COUNT(*) FROM tool_calls");
  s.message_rollup_rows = count(db.get(), "SELECT COUNT(*) FROM message_rollup");
  s.tool_rollup_rows = count(db.get(), "SELECT COUNT(*) FROM tool_rollup");
  s.dirty_hours = static_cast<std::int64_t>(dirty.size());
  return s;
}

}  // namespace kestrun_bench
