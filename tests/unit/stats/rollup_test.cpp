// The rollup union: its branches and parameters, the dirty-hour threshold, the
// partial first hour, and agreement with an independent raw recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "src/stats/rollup.hpp"
#include "support/stats_fixture.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;

namespace {

// One hour in milliseconds. Rollup buckets are identified by the timestamp at which their hour
// starts, so they are multiples of this.
constexpr std::int64_t kHour = 3'600'000;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The in-memory
// database exists only as long as its connection, so the caller has to hold on to the handle.
WritableDb memory_stats_db() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  WritableDb db(raw);
  create_stats_schema(db.get());
  return db;
}

// `first_hour` is a timestamp in milliseconds, not an hour number: a start of 0 and a count of 3
// mark 0, 3,600,000 and 7,200,000.
void mark_dirty(sqlite3* db, std::int64_t first_hour, int count) {
  for (int i = 0; i < count; ++i) {
    insert_row(db, "rollup_dirty", {{"bucket", SqlValue::Int(first_hour + i * kHour)}});
  }
}

// A request costing 0.5 unless `more` says otherwise.
void add_message(sqlite3* db, std::int64_t ts,
                 std::vector<std::pair<std::string, SqlValue>> more = {}) {
  // The default goes in front, so a cost_total passed by the caller comes later in the list.
  // RecomputedColumns depends on its own 0 prevailing over this 0.5.
  more.insert(more.begin(), {"cost_total", SqlValue::Real(0.5)});
  insert_message(db, ts, more);
}

// The single row of `select` over the union.
template <class Fn>
void union_row(sqlite3* db, const RowSource& source, std::string_view select, Fn fn) {
  // Callers select bare aggregates, which give exactly one row even over an empty union, so
  // another count means the query is malformed.
  int rows = 0;
  auto done = for_each_union_row(db, select, source, "", [&](sqlite3_stmt* row) {
    ++rows;
    fn(row);
  });
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(rows, 1);
}

// TOTAL gives 0.0 rather than NULL when there are no rows, so an empty union reads as 0, while -1
// remains only if the row callback never ran.
std::int64_t union_sum(sqlite3* db, std::optional<std::int64_t> since, std::string_view column,
                       bool tools = false) {
  auto source = rollup_union(db, since, false, tools);
  EXPECT_TRUE(source) << source.error().message;
  std::int64_t out = -1;
  union_row(db, *source, "TOTAL(f." + std::string(column) + ")",
            [&](sqlite3_stmt* row) { out = sqlite3_column_int64(row, 0); });
  return out;
}

}  // namespace

// Checks which branches appear in the SQL and that the parameters follow them in order. Without a
// bound, or with one of 0 or less, there is nothing to filter and the list is empty.
TEST(StatsRollup, BranchesAndParameterLists) {
  struct Case {
    std::optional<std::int64_t> since;
    int dirty;
    bool raw;
    std::vector<std::int64_t> params;
    // Expected parts of the text: a lower bound on the rollup rows, a raw branch for the cut first
    // hour, and a branch that recomputes dirty hours.
    bool clean_filter, partial, dirty_branch;
  };
  // A bound of 7,200,001 is 1 ms into an hour, so the first whole hour starts at 10,800,000. The
  // parameters are then 10,800,000 for the rollup rows, 7,200,001 and 10,800,000 for the two ends
  // of the partial hour, and 10,800,000 for the dirty hours. At 7,200,000 exactly no partial
  // branch is needed, and with 97 dirty hours the last parameter goes too.
  const Case cases[] = {
      {std::nullopt, 0, false, {}, false, false, true},
      {0, 0, false, {}, false, false, true},
      {-5'000, 3, false, {}, false, false, true},
      {7'200'000, 0, false, {7'200'000, 7'200'000}, true, false, true},
      {7'200'001, 0, false, {10'800'000, 7'200'001, 10'800'000, 10'800'000}, true, true, true},
      {7'200'000, 97, false, {7'200'000}, true, false, false},
      {7'200'001, 97, false, {10'800'000, 7'200'001, 10'800'000}, true, true, false},
      {std::nullopt, 97, false, {}, false, false, false},
      {std::nullopt, 0, true, {0}, false, false, false},
      {-1, 0, true, {0}, false, false, false},
      {7'200'001, 200, true, {7'200'001}, false, false, false},
  };
  for (bool tools : {false, true}) {
    for (const Case& c : cases) {
      auto db = memory_stats_db();
      // No messages are needed: the number of marked hours alone decides between recomputing them
      // and reading their rollups.
      mark_dirty(db.get(), 0, c.dirty);
      auto source = rollup_union(db.get(), c.since, c.raw, tools);
      ASSERT_TRUE(source) << source.error().message;
      const std::string& sql = source->sql;
      SCOPED_TRACE(sql);
      EXPECT_EQ(source->params, c.params);
      EXPECT_EQ(sql.find(" AND bucket >= ?") != std::string::npos, c.clean_filter);
      EXPECT_EQ(sql.find(" < ? GROUP BY 1") != std::string::npos, c.partial);
      EXPECT_EQ(sql.find("FROM rollup_dirty d JOIN") != std::string::npos, c.dirty_branch);
      if (!c.raw) {
        // Up to 96 dirty hours are recomputed, so their rollup rows must be left out or they would
        // count twice. Beyond that nothing recomputes them, and leaving them out would lose those
        // hours.
        EXPECT_EQ(sql.find("bucket NOT IN (SELECT bucket FROM rollup_dirty)") != std::string::npos,
                  c.dirty <= 96);
        if (c.dirty_branch) {
          const bool filter = c.since && *c.since > 0;
          // Two spaces before GROUP BY are what an empty filter leaves behind, so this tells the
          // unfiltered form from the filtered one.
          EXPECT_EQ(sql.find("  GROUP BY d.bucket") != std::string::npos, !filter);
          EXPECT_EQ(sql.find("WHERE d.bucket >= ? GROUP BY d.bucket") != std::string::npos, filter);
        }
      } else {
        // Raw mode must not touch the rollup tables at all. It groups by 300,000 ms, or five
        // minutes: 7,300,000 / 300,000 is 24 in integers, which gives the bucket 7,200,000.
        EXPECT_EQ(sql.find("rollup"), std::string::npos);
        EXPECT_NE(sql.find(" / 300000) * 300000"), std::string::npos);
      }
      // The text and its parameter list fit: the statement prepares and binds.
      union_row(db.get(), *source, "COUNT(*)", [](sqlite3_stmt*) {});
    }
  }
}

// The rollups know 97 requests, one in each hour, and hour 5 then gets one more. With 96 dirty
// hours the union recomputes hours 0 to 95 and reads hour 96 from its rollup, for 98 in all. With
// 97 it settles for the rollups as they are and reports 97.
TEST(StatsRollup, DirtyThresholdRecomputesUpTo96Hours) {
  for (int dirty : {96, 97}) {
    SCOPED_TRACE(dirty);
    auto db = memory_stats_db();
    const std::int64_t base = 1'000 * kHour;
    for (int h = 0; h < 97; ++h) add_message(db.get(), base + h * kHour + 60'000);
    rebuild_rollups(db.get());
    // Written after the rollups: only a recomputation sees it.
    add_message(db.get(), base + 5 * kHour + 120'000);
    mark_dirty(db.get(), base, dirty);
    auto source = rollup_union(db.get(), std::nullopt, false, false);
    ASSERT_TRUE(source);
    // There is no lower bound and so no partial hour, which leaves the dirty branch as the one
    // thing that could add a UNION ALL.
    EXPECT_EQ(source->sql.find("UNION ALL") != std::string::npos, dirty == 96);
    EXPECT_EQ(union_sum(db.get(), std::nullopt, "requests"), dirty == 96 ? 98 : 97);
  }
}

// With hours counted from 0, 7,000,000 falls in hour 1, 7,200,000 and 7,300,000 in hour 2, and
// 11,000,000 in hour 3. No hour is marked dirty, so the rollup rows are current.
TEST(StatsRollup, PartialFirstHourComesFromRawRows) {
  auto db = memory_stats_db();
  for (std::int64_t ts : {7'000'000, 7'200'000, 7'300'000, 11'000'000}) add_message(db.get(), ts);
  rebuild_rollups(db.get());
  // since inside hour 2: 7,300,000 from raw rows, 11,000,000 from its rollup;
  // hour 2's rollup row (which also holds 7,200,000) is not read.
  auto source = rollup_union(db.get(), 7'250'000, false, false);
  ASSERT_TRUE(source);
  union_row(db.get(), *source, "SUM(f.requests), MIN(f.first_ts), MAX(f.last_ts), COUNT(*)",
            [](sqlite3_stmt* row) {
              EXPECT_EQ(sqlite3_column_int64(row, 0), 2);
              EXPECT_EQ(sqlite3_column_int64(row, 1), 7'300'000);
              EXPECT_EQ(sqlite3_column_int64(row, 2), 11'000'000);
            });
  // On the boundary: hour 2 from its rollup row, whole.
  EXPECT_EQ(union_sum(db.get(), 7'200'000, "requests"), 3);
  EXPECT_EQ(union_sum(db.get(), 7'200'001, "requests"), 2);
  EXPECT_EQ(union_sum(db.get(), 0, "requests"), 4);
}

// Both modes must give the same sums here: the union recomputes the dirty hour 0 from raw rows,
// and raw mode reads those rows directly.
TEST(StatsRollup, RecomputedColumns) {
  auto db = memory_stats_db();
  // All hours dirty and no rollup rows: everything is recomputed.
  add_message(db.get(), 100, {{"stop_reason", SqlValue::Text("error")}});
  add_message(db.get(), 200, {{"duration", SqlValue::Null()}});
  add_message(db.get(), 300, {{"duration", SqlValue::Int(0)}});
  // Tokens at no cost from this provider count as unpriced, which makes this the one request
  // behind the unpriced sum of 1.
  add_message(db.get(), 400,
              {{"provider", SqlValue::Text("xai-oauth")}, {"cost_total", SqlValue::Real(0)}});
  // The one request with a no-cache cost, so only its prompt costs enter cached_prompt_cost: 0.25
  // + 0.25 + 0 = 0.5. The session and entry ids tie it to the two tool calls below.
  add_message(db.get(), 500,
              {{"cost_no_cache_input", SqlValue::Real(2.0)},
               {"cost_input", SqlValue::Real(0.25)},
               {"cost_cache_read", SqlValue::Real(0.25)},
               {"cost_cache_write", SqlValue::Real(0)},
               {"session_file", SqlValue::Text("s")},
               {"entry_id", SqlValue::Text("e")},
               {"total_tokens", SqlValue::Int(1000)}});
  // Two calls made in the same turn share its request evenly: 1000 tokens become 500 each and a
  // cost of 0.5 becomes 0.25 each. is_error is 0 and then 1, so one of them failed, and their
  // args_chars add up to 14.
  for (int i = 0; i < 2; ++i) {
    insert_row(db.get(), "tool_calls",
               {{"session_file", SqlValue::Text("s")},
                {"entry_id", SqlValue::Text("e")},
                {"timestamp", SqlValue::Int(501 + i)},
                {"tool_name", SqlValue::Text("read")},
                {"calls_in_turn", SqlValue::Int(2)},
                {"args_chars", SqlValue::Int(7)},
                {"is_error", SqlValue::Int(i)}});
  }
  // A call whose request was never recorded.
  insert_row(db.get(), "tool_calls",
             {{"session_file", SqlValue::Text("gone")},
              {"entry_id", SqlValue::Text("x")},
              {"timestamp", SqlValue::Int(600)},
              {"tool_name", SqlValue::Text("read")},
              {"calls_in_turn", SqlValue::Int(1)},
              {"result_chars", SqlValue::Int(40)}});
  // Bucket 0 covers all the timestamps used above. Without this mark the union would find no
  // rollup row for the hour and report nothing.
  mark_dirty(db.get(), 0, 1);

  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw);
    auto msgs = rollup_union(db.get(), std::nullopt, raw, false);
    ASSERT_TRUE(msgs);
    union_row(db.get(), *msgs,
              "SUM(f.requests), SUM(f.failed), SUM(f.duration_n), SUM(f.tps_n), SUM(f.unpriced), "
              "TOTAL(f.cached_prompt_cost), TOTAL(f.no_cache_input_cost), TOTAL(f.tps_sum)",
              [](sqlite3_stmt* row) {
                EXPECT_EQ(sqlite3_column_int64(row, 0), 5);
                EXPECT_EQ(sqlite3_column_int64(row, 1), 1);
                EXPECT_EQ(sqlite3_column_int64(row, 2), 4);  // NULL not counted, 0 is
                EXPECT_EQ(sqlite3_column_int64(row, 3), 3);  // 0 and NULL not counted
                EXPECT_EQ(sqlite3_column_int64(row, 4), 1);
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 5), 0.5);
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 6), 2.0);
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 7), 60.0);  // 3 × 20 tok/s
              });
    auto tools = rollup_union(db.get(), std::nullopt, raw, true);
    ASSERT_TRUE(tools);
    union_row(db.get(), *tools,
              "SUM(f.calls), SUM(f.errors), SUM(f.args_chars), SUM(f.result_chars), "
              "TOTAL(f.total_tokens_share), TOTAL(f.cost_share), TOTAL(f.output_tokens_share)",
              [](sqlite3_stmt* row) {
                EXPECT_EQ(sqlite3_column_int64(row, 0), 3);
                EXPECT_EQ(sqlite3_column_int64(row, 1), 1);
                EXPECT_EQ(sqlite3_column_int64(row, 2), 14);
                // All 40 characters come from the call without a request; the other two have no
                // result_chars and add 0.
                EXPECT_EQ(sqlite3_column_int64(row, 3), 40);
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 4), 1000.0);  // 2 × 500, + 0
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 5), 0.5);
                EXPECT_DOUBLE_EQ(sqlite3_column_double(row, 6), 20.0);
              });
  }
}

// The number of dirty hours shapes the SQL, so the table is read while the query is being built
// and its absence shows up there, before a statement is run.
TEST(StatsRollup, MissingDirtyTableFailsTheBuild) {
  auto db = memory_stats_db();
  exec_sql(db.get(), "DROP TABLE rollup_dirty");
  auto source = rollup_union(db.get(), 5, false, false);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "no such table: rollup_dirty");
  // Raw mode never probes.
  EXPECT_TRUE(rollup_union(db.get(), 5, true, false));
}

// Sums per group from the union equal the same sums computed straight from the
// raw rows, whatever the lower bound: no hour lost, none counted twice, dirty
// hours recomputed.
TEST(StatsRollup, EqualsRawRecomputation) {
  TempTree tmp;
  StatsFixtureOptions o;
  o.requests = 300;
  o.sessions = 12;
  o.span_days = 20;
  o.late_requests = 12;
  // A fixed time makes the bounds repeatable. It lies 923,456 ms into its hour, so going back
  // whole days still lands inside an hour and brings in the partial branch.
  o.now_ms = 1'790'000'123'456;
  auto fx = make_stats_fixture(tmp.path(), o);
  // The bounds below are taken from both the first and the last dirty hour, so there should be two
  // different ones.
  ASSERT_GE(fx.dirty_hours.size(), 2u);
  auto db = open_db_readonly(fx.stats_db);
  ASSERT_TRUE(db);

  using Groups = std::map<std::string, std::vector<double>>;
  // Runs a query whose first `key_columns` columns name the group and whose remaining columns are
  // its numbers. The raw and the union queries both go through it, so their results can be
  // compared position by position.
  auto collect = [&](const std::string& sql, const std::vector<std::int64_t>& params,
                     int key_columns) {
    Groups out;
    auto stmt = Statement::prepare(db->get(), sql);
    EXPECT_TRUE(stmt) << stmt.error().message << "\n" << sql;
    if (!stmt) return out;
    EXPECT_TRUE(bind_int64_list(*stmt, params));
    while (stmt->step().value_or(false)) {
      sqlite3_stmt* s = stmt->get();
      std::string key;
      for (int i = 0; i < key_columns; ++i) {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        // The leading quote separates a text value from SQL NULL: an empty model gives "'" and a
        // missing one gives "NULL". The bar closes each part.
        key += t ? std::string("'") + t : std::string("NULL");
        key += '|';
      }
      std::vector<double> values;
      for (int i = key_columns; i < sqlite3_column_count(s); ++i) {
        // A NULL becomes -1, so it does not pass for a sum of 0.
        values.push_back(sqlite3_column_type(s, i) == SQLITE_NULL ? -1.0
                                                                  : sqlite3_column_double(s, i));
      }
      out[key] = values;
    }
    return out;
  };
  // Equal sizes together with finding each wanted key mean that neither side has an extra group.
  auto expect_same = [](const Groups& got, const Groups& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, values] : want) {
      auto it = got.find(key);
      ASSERT_NE(it, got.end()) << key;
      for (size_t i = 0; i < values.size(); ++i) {
        // The two sides add the same floating-point values in different orders, so the last digits
        // may differ. The tolerance is relative above 1 and absolute below it, which avoids a zero
        // tolerance when the expected value is 0.
        EXPECT_NEAR(it->second[i], values[i], 1e-9 * std::max(1.0, std::fabs(values[i])))
            << key << " column " << i;
      }
    }
  };

  // States the unpriced rule a second time on purpose: the expected sums must not come from the
  // SQL builder under test.
  const std::string unpriced =
      "CASE WHEN total_tokens > 0 AND cost_total = 0 AND (provider = 'xai-oauth' OR "
      "cost_unpriced = 1) THEN 1 ELSE 0 END";
  // The columns must stay in the same order as in union_messages, because expect_same compares
  // them by position. The first four are the group key.
  const std::string raw_messages =
      "SELECT model, provider, folder, agent_type, COUNT(*), "
      "SUM(stop_reason = 'error'), TOTAL(input_tokens), TOTAL(output_tokens), "
      "TOTAL(cache_read_tokens), TOTAL(cache_write_tokens), TOTAL(total_tokens), "
      "TOTAL(premium_requests), TOTAL(cost_total), TOTAL(cost_input), TOTAL(cost_output), "
      "TOTAL(cost_cache_read), TOTAL(cost_cache_write), TOTAL(" +
      unpriced +
      "), "
      "TOTAL(IIF(cost_no_cache_input > 0, cost_input + cost_cache_read + cost_cache_write, 0)), "
      "TOTAL(cost_no_cache_input), TOTAL(duration), COUNT(duration), TOTAL(ttft), COUNT(ttft), "
      "TOTAL(IIF(duration > 0, output_tokens * 1000.0 / duration, NULL)), "
      "SUM(duration > 0), MIN(timestamp), MAX(timestamp) "
      "FROM messages WHERE timestamp >= ? GROUP BY model, provider, folder, agent_type";
  // Has no SELECT of its own; the loop below wraps it around the union. Requests are summed rather
  // than counted, since a union row can stand for many of them.
  const std::string union_messages =
      "f.model, f.provider, f.folder, f.agent_type, TOTAL(f.requests), TOTAL(f.failed), "
      "TOTAL(f.input_tokens), TOTAL(f.output_tokens), TOTAL(f.cache_read_tokens), "
      "TOTAL(f.cache_write_tokens), TOTAL(f.total_tokens), TOTAL(f.premium_requests), "
      "TOTAL(f.cost_total), TOTAL(f.cost_input), TOTAL(f.cost_output), TOTAL(f.cost_cache_read), "
      "TOTAL(f.cost_cache_write), TOTAL(f.unpriced), TOTAL(f.cached_prompt_cost), "
      "TOTAL(f.no_cache_input_cost), TOTAL(f.duration_sum), TOTAL(f.duration_n), "
      "TOTAL(f.ttft_sum), TOTAL(f.ttft_n), TOTAL(f.tps_sum), TOTAL(f.tps_n), MIN(f.first_ts), "
      "MAX(f.last_ts)";
  // The left join keeps calls whose request is not recorded, and IFNULL gives them a share of 0.
  // Multiplying by 1.0 avoids integer division: 1001 tokens over 2 calls are 500.5 each, not 500.
  const std::string raw_tools =
      "SELECT t.tool_name, t.model, t.provider, COUNT(*), SUM(t.is_error = 1), "
      "TOTAL(t.args_chars), TOTAL(IFNULL(t.result_chars, 0)), "
      "TOTAL(IFNULL(m.total_tokens, 0) * 1.0 / t.calls_in_turn), "
      "TOTAL(IFNULL(m.output_tokens, 0) * 1.0 / t.calls_in_turn), "
      "TOTAL(IFNULL(m.cost_total, 0) / t.calls_in_turn), "
      "TOTAL(IIF(m.total_tokens > 0 AND m.cost_total = 0 AND (m.provider = 'xai-oauth' OR "
      "m.cost_unpriced = 1), 1.0, 0.0) / t.calls_in_turn), MAX(t.timestamp) "
      "FROM tool_calls t LEFT JOIN messages m USING (session_file, entry_id) "
      "WHERE t.timestamp >= ? GROUP BY t.tool_name, t.model, t.provider";
  const std::string union_tools =
      "f.tool_name, f.model, f.provider, TOTAL(f.calls), TOTAL(f.errors), TOTAL(f.args_chars), "
      "TOTAL(f.result_chars), TOTAL(f.total_tokens_share), TOTAL(f.output_tokens_share), "
      "TOTAL(f.cost_share), TOTAL(f.unpriced_share), MAX(f.last_used)";

  const std::int64_t newest_dirty = fx.dirty_hours.back();
  // Besides no bound and two plain ranges, these aim at the places where branches meet. The last
  // one starts 1 ms into the hour before the oldest dirty hour, so the partial hour ends exactly
  // where the dirty one begins.
  const std::vector<std::optional<std::int64_t>> sinces = {
      std::nullopt,
      fx.now_ms - 7 * 86'400'000,
      fx.now_ms - 86'400'000,
      newest_dirty,              // on the boundary of a dirty hour
      newest_dirty + 1'234'567,  // inside a dirty hour
      fx.dirty_hours.front() - kHour + 1,
  };
  for (const auto& since : sinces) {
    SCOPED_TRACE(since.value_or(-1));
    // The raw query always has one placeholder, so no bound is passed as 0.
    const std::int64_t lower = since.value_or(0);
    for (bool tools : {false, true}) {
      auto source = rollup_union(db->get(), since, false, tools);
      ASSERT_TRUE(source);
      Groups got;
      // The numbers in GROUP BY are positions in the select list, so the key columns have to stay
      // first: four for messages, three for tools. The union holds separate rows per hour, which
      // this outer grouping adds together.
      std::string sql = "SELECT " + (tools ? union_tools : union_messages) + " FROM (" +
                        source->sql + ") f GROUP BY 1, 2, 3" + (tools ? "" : ", 4");
      got = collect(sql, source->params, tools ? 3 : 4);
      Groups want = collect(tools ? raw_tools : raw_messages, {lower}, tools ? 3 : 4);
      // Two empty results would compare equal and prove nothing. This is asked only without a
      // bound, where the fixture's rows are all in range.
      if (!since) {
        ASSERT_FALSE(want.empty());
      }
      expect_same(got, want);
    }
  }
}
