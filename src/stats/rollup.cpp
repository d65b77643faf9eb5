/*
 * Builds the SQL that feeds statistics from hourly rollup tables, adding raw rows where the
 * rollups do not fit, and runs queries over it. The union has up to three parts: stored rollup
 * rows, the partial hour at the start of the time range, and hours listed in rollup_dirty. The
 * parts must not cover the same hour, or its rows would count twice. Parameters are collected in
 * the order their placeholders appear in the text, and the finished union is wrapped as a
 * subquery, bound and read row by row.
 */
#include "src/stats/rollup.hpp"

#include <limits>

namespace kestrun::stats {

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

// The SQL pieces in which message and tool statistics differ. UNION ALL matches columns by
// position, so `columns` must list the same fields in the same order as the aggregate list built
// for that family.
struct Family {
  std::string_view rollup_table;
  std::string_view columns;  // the rollup table's columns, in union order
  std::string_view raw_source;
  std::string_view raw_timestamp;
  std::string_view raw_grouping;
  std::string_view dirty_join;
  std::string_view dirty_grouping;
};

constexpr Family kMessages{
    "message_rollup",
    "bucket, model, provider, folder, agent_type, requests, failed, input_tokens, "
    "output_tokens, cache_read_tokens, cache_write_tokens, total_tokens, premium_requests, "
    "cost_total, cost_input, cost_output, cost_cache_read, cost_cache_write, unpriced, "
    "cached_prompt_cost, no_cache_input_cost, duration_sum, duration_n, ttft_sum, ttft_n, "
    "tps_sum, tps_n, first_ts, last_ts",
    "messages",
    "timestamp",
    "model, provider, folder, agent_type",
    "messages m ON m.timestamp >= d.bucket AND m.timestamp < d.bucket + 3600000",
    "m.model, m.provider, m.folder, m.agent_type",
};

// The LEFT JOIN keeps tool calls whose message is not found; their shares of tokens and cost then
// count as 0.
constexpr Family kTools{
    "tool_rollup",
    "bucket, tool_name, model, provider, calls, errors, args_chars, result_chars, "
    "total_tokens_share, output_tokens_share, cost_share, unpriced_share, last_used",
    "tool_calls t LEFT JOIN messages m ON m.session_file = t.session_file AND m.entry_id = "
    "t.entry_id",
    "t.timestamp",
    "t.tool_name, t.model, t.provider",
    "tool_calls t ON t.timestamp >= d.bucket AND t.timestamp < d.bucket + 3600000 LEFT JOIN "
    "messages m ON m.session_file = t.session_file AND m.entry_id = t.entry_id",
    "t.tool_name, t.model, t.provider",
};

// `p` goes before each column name, either empty or an alias with its dot. A row counts when it
// used tokens, cost exactly 0 and is marked by its provider or its flag. A NULL cost falls through
// to ELSE, so the result is never NULL.
std::string unpriced_test(std::string_view p) {
  std::string s;
  s += "CASE WHEN ";
  s += p;
  s += "total_tokens > 0 AND ";
  s += p;
  s += "cost_total = 0\n\t\tAND (";
  s += p;
  s += "provider = 'xai-oauth' OR ";
  s += p;
  s += "cost_unpriced = 1) THEN 1 ELSE 0 END";
  return s;
}

// The recomputed list for `family`, bucketed by `bucket`; `prefix` is the
// column prefix of message rows.
std::string aggregates(const Family& family, std::string_view bucket, std::string_view prefix) {
  // The family is told apart by address, so a copy of kTools would be treated as messages. Tool
  // queries use the fixed aliases t and m and ignore the prefix.
  return &family == &kTools ? tool_aggregates(bucket) : message_aggregates(bucket, prefix);
}

// The smallest multiple of an hour at or above `since` (a positive time).
std::int64_t round_up_to_hour(std::int64_t since) {
  if (since % kHourMs == 0) return since;
  // 5,400,000 gives 1 + 1 = 2 hours, so 7,200,000.
  const std::int64_t hours = since / kHourMs + 1;
  // Where the product would overflow, the time itself is returned, and the caller then adds no
  // partial hour.
  if (hours > std::numeric_limits<std::int64_t>::max() / kHourMs) return since;
  return hours * kHourMs;
}

}  // namespace

std::string message_aggregates(std::string_view bucket, std::string_view p) {
  std::string s;
  auto item = [&](std::string_view expr, std::string_view alias) {
    s += ",\n\t";
    s += expr;
    s += " AS ";
    s += alias;
  };
  auto column = [&](std::string_view fn, std::string_view name) {
    item(std::string(fn) + "(" + std::string(p) + std::string(name) + ")", name);
  };
  const std::string P(p);
  s += bucket;
  s += " AS bucket,\n\t";
  s += P + "model AS model, " + P + "provider AS provider, " + P + "folder AS folder, " + P +
       "agent_type AS agent_type";
  item("COUNT(*)", "requests");
  item("SUM(CASE WHEN " + P + "stop_reason = 'error' THEN 1 ELSE 0 END)", "failed");
  for (auto name : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens",
                    "total_tokens"}) {
    column("SUM", name);
  }
  // TOTAL gives a real, and 0.0 where every value is NULL; SUM would give NULL there.
  for (auto name : {"premium_requests", "cost_total", "cost_input", "cost_output",
                    "cost_cache_read", "cost_cache_write"}) {
    column("TOTAL", name);
  }
  item("SUM(" + unpriced_test(p) + ")", "unpriced");
  item("TOTAL(CASE WHEN " + P + "cost_no_cache_input > 0\n\t\tTHEN " + P + "cost_input + " + P +
           "cost_cache_read + " + P + "cost_cache_write ELSE 0 END)",
       "cached_prompt_cost");
  item("TOTAL(" + P + "cost_no_cache_input)", "no_cache_input_cost");
  // Sums are kept beside counts of non-NULL values so a mean stays correct across rows: 300 over 3
  // and 500 over 1 give 800 / 4 = 200, not the 300 got by averaging 100 and 500.
  item("TOTAL(" + P + "duration)", "duration_sum");
  item("COUNT(" + P + "duration)", "duration_n");
  item("TOTAL(" + P + "ttft)", "ttft_sum");
  item("COUNT(" + P + "ttft)", "ttft_n");
  // 500 output tokens in a duration of 2000 add 250. Without an ELSE, zero and missing durations
  // become NULL, which TOTAL and COUNT both skip.
  item("TOTAL(CASE WHEN " + P + "duration > 0 THEN " + P + "output_tokens * 1000.0 / " + P +
           "duration END)",
       "tps_sum");
  item("COUNT(CASE WHEN " + P + "duration > 0 THEN 1 END)", "tps_n");
  item("MIN(" + P + "timestamp)", "first_ts");
  item("MAX(" + P + "timestamp)", "last_ts");
  return s;
}

std::string tool_aggregates(std::string_view bucket) {
  std::string s(bucket);
  s += " AS bucket,\n\tt.tool_name AS tool_name, t.model AS model, t.provider AS provider";
  auto item = [&](std::string_view expr, std::string_view alias) {
    s += ",\n\t";
    s += expr;
    s += " AS ";
    s += alias;
  };
  item("COUNT(*)", "calls");
  item("SUM(CASE WHEN t.is_error = 1 THEN 1 ELSE 0 END)", "errors");
  item("SUM(t.args_chars)", "args_chars");
  item("SUM(COALESCE(t.result_chars, 0))", "result_chars");
  // A message's figures are split evenly over the tool calls of its turn: 900 tokens over 3 calls
  // add 300 each, so the sum is not tripled. The 1.0 forces real division.
  item("TOTAL(COALESCE(m.total_tokens, 0) * 1.0 / t.calls_in_turn)", "total_tokens_share");
  item("TOTAL(COALESCE(m.output_tokens, 0) * 1.0 / t.calls_in_turn)", "output_tokens_share");
  item("TOTAL(COALESCE(m.cost_total, 0) / t.calls_in_turn)", "cost_share");
  item("TOTAL(" + unpriced_test("m.") + " * 1.0 / t.calls_in_turn)", "unpriced_share");
  item("MAX(t.timestamp)", "last_used");
  return s;
}

DbResult<RowSource> rollup_union(sqlite3* db, std::optional<std::int64_t> since, bool raw,
                                 bool tools) {
  const Family& fam = tools ? kTools : kMessages;
  const bool filter = since && *since > 0;
  const std::string ts(fam.raw_timestamp);
  RowSource out;

  if (raw) {
    // Buckets are 300,000 wide here: timestamp 700,000 becomes 2 * 300,000 = 600,000. The text
    // holds its placeholder even without a time limit, so 0 is bound then.
    out.sql = "SELECT " + aggregates(fam, "(" + ts + " / 300000) * 300000", "") + " FROM " +
              std::string(fam.raw_source) + " WHERE " + ts + " >= ? GROUP BY 1, " +
              std::string(fam.raw_grouping);
    out.params.push_back(filter ? *since : 0);
    return out;
  }

  const std::int64_t since_hour = filter ? round_up_to_hour(*since) : 0;

  // At most kMaxRecomputedHours dirty hours: recompute them; more, and the
  // rollups are read as they stand. The LIMIT keeps the count short.
  bool recompute = false;
  {
    auto probe =
        Statement::prepare(db, "SELECT COUNT(*) <= 96 FROM (SELECT 1 FROM rollup_dirty LIMIT 97)");
    if (!probe) return fail(std::move(probe).error());
    auto row = probe->step();
    if (!row) return fail(std::move(row).error());
    recompute = *row && sqlite3_column_int64(probe->get(), 0) != 0;
  }

  // Clean rollup rows.
  out.sql = "SELECT " + std::string(fam.columns) + " FROM " + std::string(fam.rollup_table) +
            " WHERE " + (recompute ? "bucket NOT IN (SELECT bucket FROM rollup_dirty)" : "1") +
            (filter ? " AND bucket >= ?" : "");
  if (filter) out.params.push_back(since_hour);

  // The hour `since` falls inside, from raw rows only.
  if (filter && *since < since_hour) {
    // With `since` at 5,400,000 the rollup part starts at 7,200,000 and this part reads the raw
    // rows between the two; the stored row for 3,600,000 could include earlier ones.
    out.sql += " UNION ALL SELECT " + aggregates(fam, "((" + ts + ") / 3600000) * 3600000", "") +
               " FROM " + std::string(fam.raw_source) + " WHERE " + ts + " >= ? AND " + ts +
               " < ? GROUP BY 1, " + std::string(fam.raw_grouping);
    out.params.push_back(*since);
    out.params.push_back(since_hour);
  }

  // Dirty hours, recomputed.
  if (recompute) {
    // The rollup part skips exactly these hours, so none is counted twice. The inner join gives no
    // row for a dirty hour without raw rows, so that hour drops out of the result.
    out.sql += " UNION ALL SELECT " + aggregates(fam, "d.bucket", "m.") +
               " FROM rollup_dirty d JOIN " + std::string(fam.dirty_join) + " " +
               (filter ? "WHERE d.bucket >= ?" : "") + " GROUP BY d.bucket, " +
               std::string(fam.dirty_grouping);
    if (filter) out.params.push_back(since_hour);
  }
  return out;
}

DbResult<void> bind_int64_list(Statement& stmt, const std::vector<std::int64_t>& values) {
  const int needed = sqlite3_bind_parameter_count(stmt.get());
  // SQLite treats an unbound placeholder as NULL without an error, so a wrong count is refused
  // before binding.
  if (static_cast<int>(values.size()) != needed) {
    return fail(DbError{"wrong number of parameters: got " + std::to_string(values.size()) +
                        ", needed " + std::to_string(needed)});
  }
  int pos = 1;
  for (std::int64_t v : values) {
    if (auto r = stmt.bind_int64(pos++, v); !r) return r;
  }
  return Ok{};
}

DbResult<void> for_each_union_row(sqlite3* db, std::string_view select, const RowSource& source,
                                  std::string_view tail,
                                  const std::function<void(sqlite3_stmt*)>& on_row) {
  std::string sql;
  sql.reserve(select.size() + source.sql.size() + tail.size() + 24);
  sql += "SELECT ";
  sql += select;
  sql += " FROM (";
  sql += source.sql;
  sql += ") f ";
  sql += tail;
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(std::move(stmt).error());
  // Only the source brings values, so `select` and `tail` must not add placeholders of their own.
  if (auto b = bind_int64_list(*stmt, source.params); !b) return b;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return Ok{};
    // Column text taken from the statement is valid only until the next step. Rows passed on
    // before a failure are not taken back.
    on_row(stmt->get());
  }
}

}  // namespace kestrun::stats
