#include "src/stats/dashboards.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "src/stats/json_text.hpp"
#include "src/stats/query.hpp"
#include "src/stats/rollup.hpp"
#include "src/core/text/utf8.hpp"

namespace kestrun_lib::stats {

using nlohmann::json;

const std::string_view kTotalsSelectList =
    "\n\tSUM(f.requests) AS requests,"
    "\n\tSUM(f.failed) AS failed,"
    "\n\tSUM(f.input_tokens) AS input_tokens,"
    "\n\tSUM(f.output_tokens) AS output_tokens,"
    "\n\tSUM(f.cache_read_tokens) AS cache_read_tokens,"
    "\n\tSUM(f.cache_write_tokens) AS cache_write_tokens,"
    "\n\tTOTAL(f.premium_requests) AS premium_requests,"
    "\n\tTOTAL(f.cost_total) AS cost_total,"
    "\n\tSUM(f.unpriced) AS unpriced,"
    "\n\tTOTAL(f.cached_prompt_cost) AS cached_prompt_cost,"
    "\n\tTOTAL(f.no_cache_input_cost) AS no_cache_input_cost,"
    "\n\tTOTAL(f.duration_sum) / NULLIF(SUM(f.duration_n), 0) AS avg_duration,"
    "\n\tTOTAL(f.ttft_sum) / NULLIF(SUM(f.ttft_n), 0) AS avg_ttft,"
    "\n\tTOTAL(f.tps_sum) / NULLIF(SUM(f.tps_n), 0) AS avg_tps,"
    "\n\tMIN(f.first_ts) AS first_ts,"
    "\n\tMAX(f.last_ts) AS last_ts";

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

// Column `name` read as a number: INTEGER or REAL, anything else (or no such
// column) 0.
double number_of(sqlite3_stmt* row, std::string_view name) {
  auto i = find_column(row, name);
  if (!i) return 0;
  const int t = sqlite3_column_type(row, *i);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT ? sqlite3_column_double(row, *i) : 0;
}

json number_json(sqlite3_stmt* row, std::string_view name) {
  return json_number(number_of(row, name));
}

// Column `name` as its text (invalid UTF-8 replaced), or none when it does not
// hold text.
std::optional<std::string> text_of(sqlite3_stmt* row, std::string_view name) {
  auto i = find_column(row, name);
  if (!i || sqlite3_column_type(row, *i) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, *i));
  return utf8_lossy(
      std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(row, *i))));
}

// The column_json value of column `i` of the current row.
json value_at(sqlite3_stmt* row, int i) {
  switch (sqlite3_column_type(row, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(row, i));
    case SQLITE_FLOAT:
      return json_number(sqlite3_column_double(row, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
      std::string_view text(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(row, i)) : 0);
      return utf8_valid(text) ? std::string(text) : utf8_lossy(text);
    }
    default:
      return nullptr;
  }
}

// Reply key and the result column it copies through column_json.
struct Field {
  std::string_view key;
  std::string_view column;
};

// Shapes rows into objects of `fields`; the columns are looked up once per
// statement rather than once per row.
template <size_t N>
class FieldShaper {
 public:
  explicit FieldShaper(const Field (&fields)[N]) : fields_(fields) {}
  json operator()(sqlite3_stmt* row) {
    if (row != stmt_) {
      for (size_t k = 0; k < N; ++k) index_[k] = find_column(row, fields_[k].column);
      stmt_ = row;
    }
    json out(json::value_t::object);
    auto& obj = out.get_ref<json::object_t&>();
    for (size_t k = 0; k < N; ++k) {
      obj.emplace(fields_[k].key, index_[k] ? value_at(row, *index_[k]) : json(nullptr));
    }
    return out;
  }

 private:
  const Field (&fields_)[N];
  std::optional<int> index_[N];
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr Field kOverviewSeriesFields[] = {{"timestamp", "bucket"},
                                           {"requests", "requests"},
                                           {"errors", "errors"},
                                           {"tokens", "tokens"},
                                           {"cost", "cost"}};
constexpr Field kCostFields[] = {{"timestamp", "bucket"},
                                 {"model", "model"},
                                 {"provider", "provider"},
                                 {"cost", "cost"},
                                 {"unpricedRequests", "unpriced"},
                                 {"costInput", "cost_input"},
                                 {"costOutput", "cost_output"},
                                 {"costCacheRead", "cost_cache_read"},
                                 {"costCacheWrite", "cost_cache_write"},
                                 {"requests", "requests"}};
constexpr Field kToolSeriesFields[] = {
    {"timestamp", "bucket"}, {"tool", "tool_name"}, {"calls", "calls"}, {"errors", "errors"}};
constexpr Field kHourFields[] = {{"provider", "provider"},
                                 {"hour", "hour"},
                                 {"totalTokens", "total_tokens"},
                                 {"outputTokens", "output_tokens"},
                                 {"requests", "requests"}};
constexpr Field kProviderSeriesFields[] = {
    {"timestamp", "bucket"}, {"provider", "provider"},         {"totalTokens", "total_tokens"},
    {"cost", "cost"},        {"unpricedRequests", "unpriced"}, {"requests", "requests"}};
constexpr Field kModelSeriesFields[] = {{"timestamp", "bucket"},
                                        {"model", "model"},
                                        {"provider", "provider"},
                                        {"requests", "requests"}};
constexpr Field kModelPerformanceFields[] = {
    {"timestamp", "bucket"},  {"model", "model"},      {"provider", "provider"},
    {"requests", "requests"}, {"avgTtft", "avg_ttft"}, {"avgTokensPerSecond", "avg_tps"}};
constexpr Field kSpeedFields[] = {{"at", "timestamp"}, {"provider", "provider"},
                                  {"model", "model"},  {"output", "output_tokens"},
                                  {"genMs", "gen_ms"}, {"ctxTokens", "ctx_tokens"}};

std::string bucket_expr(std::int64_t width) {
  const std::string w = std::to_string(width);
  return "(f.bucket / " + w + ") * " + w;
}

// Runs one statement over a fresh union and collects `shape(row)` per row.
template <class Shape>
DbResult<json> union_array(sqlite3* db, std::optional<std::int64_t> since, bool raw, bool tools,
                           std::string_view select, std::string_view tail, Shape shape) {
  auto source = rollup_union(db, since, raw, tools);
  if (!source) return fail(std::move(source).error());
  json out = json::array();
  auto done = for_each_union_row(db, select, *source, tail,
                                 [&](sqlite3_stmt* row) { out.push_back(shape(row)); });
  if (!done) return fail(std::move(done).error());
  return out;
}

// The order key of a provider: its "totalTokens" as a real, 0 when absent.
double token_key(const json& provider) {
  if (!provider.is_object()) return 0;
  auto it = provider.find("totalTokens");
  return it != provider.end() && it->is_number() ? it->get<double>() : 0;
}

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

json totals_row_to_json(sqlite3_stmt* row) {
  const double requests = number_of(row, "requests");
  const double failed = number_of(row, "failed");
  const double input = number_of(row, "input_tokens");
  const double cache_read = number_of(row, "cache_read_tokens");
  const double no_cache = number_of(row, "no_cache_input_cost");
  const double cached = number_of(row, "cached_prompt_cost");
  return {
      {"totalRequests", json_number(requests)},
      {"successfulRequests", json_number(requests - failed)},
      {"failedRequests", json_number(failed)},
      {"errorRate", json_number(requests > 0 ? failed / requests : 0)},
      {"totalInputTokens", json_number(input)},
      {"totalOutputTokens", number_json(row, "output_tokens")},
      {"totalCacheReadTokens", json_number(cache_read)},
      {"totalCacheWriteTokens", number_json(row, "cache_write_tokens")},
      {"cacheRate", json_number(input + cache_read > 0 ? cache_read / (input + cache_read) : 0)},
      {"cacheSavings", json_number(no_cache > 0 ? (no_cache - cached) / no_cache : 0)},
      {"totalCost", number_json(row, "cost_total")},
      {"unpricedRequests", number_json(row, "unpriced")},
      {"totalPremiumRequests", number_json(row, "premium_requests")},
      {"avgDuration", column_json(row, "avg_duration")},
      {"avgTtft", column_json(row, "avg_ttft")},
      {"avgTokensPerSecond", column_json(row, "avg_tps")},
      {"firstTimestamp", number_json(row, "first_ts")},
      {"lastTimestamp", number_json(row, "last_ts")},
  };
}

json merge_json_objects(json a, json b) {
  if (!a.is_object() || !b.is_object()) return a;
  for (auto& [key, value] : b.items()) a[key] = std::move(value);
  return a;
}

// --- Overview -----------------------------------------------------------------

DbResult<json> stats_overview(sqlite3* db, const TimeRange& range) {
  json overall = json::object();
  {
    auto source = rollup_union(db, range.since, false, false);
    if (!source) return fail(std::move(source).error());
    auto done = for_each_union_row(db, kTotalsSelectList, *source, "",
                                   [&](sqlite3_stmt* row) { overall = totals_row_to_json(row); });
    if (!done) return fail(std::move(done).error());
  }

  auto by_agent = union_array(
      db, range.since, false, false,
      "f.agent_type AS agent_type, SUM(f.requests) AS requests, SUM(f.input_tokens) AS "
      "input_tokens,\n\t\t SUM(f.output_tokens) AS output_tokens, SUM(f.cache_read_tokens) AS "
      "cache_read_tokens,\n\t\t SUM(f.cache_write_tokens) AS cache_write_tokens, "
      "TOTAL(f.cost_total) AS cost_total",
      "GROUP BY f.agent_type", [](sqlite3_stmt* row) {
        return json{
            {"agentType", text_of(row, "agent_type").value_or("main")},
            {"totalRequests", column_json(row, "requests")},
            {"totalInputTokens", number_json(row, "input_tokens")},
            {"totalOutputTokens", number_json(row, "output_tokens")},
            {"totalCacheReadTokens", number_json(row, "cache_read_tokens")},
            {"totalCacheWriteTokens", number_json(row, "cache_write_tokens")},
            {"totalCost", number_json(row, "cost_total")},
        };
      });
  if (!by_agent) return fail(std::move(by_agent).error());

  const std::int64_t w = range.bucket_ms;
  auto series =
      union_array(db, range.since, w < kHourMs, false,
                  bucket_expr(w) +
                      " AS bucket, SUM(f.requests) AS requests, SUM(f.failed) AS errors,\n\t\t "
                      "SUM(f.total_tokens) AS tokens, TOTAL(f.cost_total) AS cost",
                  "GROUP BY 1 ORDER BY 1", FieldShaper(kOverviewSeriesFields));
  if (!series) return fail(std::move(series).error());

  return json{{"byAgentType", std::move(*by_agent)},
              {"overall", std::move(overall)},
              {"timeSeries", std::move(*series)}};
}

// --- Costs --------------------------------------------------------------------

DbResult<json> stats_costs(sqlite3* db, std::optional<std::int64_t> since) {
  auto series = union_array(
      db, since, false, false,
      "(f.bucket / 86400000) * 86400000 AS bucket, f.model AS model, f.provider AS provider, "
      "TOTAL(f.cost_total) AS cost,"
      "\n\t\t SUM(f.unpriced) AS unpriced, TOTAL(f.cost_input) AS cost_input, "
      "TOTAL(f.cost_output) AS cost_output,"
      "\n\t\t TOTAL(f.cost_cache_read) AS cost_cache_read, TOTAL(f.cost_cache_write) AS "
      "cost_cache_write,"
      "\n\t\t SUM(f.requests) AS requests",
      "GROUP BY 1, f.model, f.provider ORDER BY 1", FieldShaper(kCostFields));
  if (!series) return fail(std::move(series).error());
  return json{{"costSeries", std::move(*series)}};
}

// --- Folders ------------------------------------------------------------------

DbResult<json> stats_folders(sqlite3* db, std::optional<std::int64_t> since) {
  return union_array(db, since, false, false,
                     "f.folder AS folder, " + std::string(kTotalsSelectList),
                     "GROUP BY f.folder ORDER BY requests DESC LIMIT 2000", [](sqlite3_stmt* row) {
                       return merge_json_objects(json{{"folder", column_json(row, "folder")}},
                                                 totals_row_to_json(row));
                     });
}

// --- Tools --------------------------------------------------------------------

namespace {

constexpr std::string_view kToolAggregates =
    "\n\tSUM(f.calls) AS calls,"
    "\n\tSUM(f.errors) AS errors,"
    "\n\tSUM(f.args_chars) AS args_chars,"
    "\n\tSUM(f.result_chars) AS result_chars,"
    "\n\tTOTAL(f.total_tokens_share) AS total_tokens_share,"
    "\n\tTOTAL(f.output_tokens_share) AS output_tokens_share,"
    "\n\tTOTAL(f.cost_share) AS cost_share,"
    "\n\tTOTAL(f.unpriced_share) AS unpriced_share,"
    "\n\tMAX(f.last_used) AS last_used";

json tool_row_to_json(sqlite3_stmt* row) {
  return {
      {"tool", column_json(row, "tool_name")},
      {"calls", column_json(row, "calls")},
      {"errors", column_json(row, "errors")},
      {"argsChars", number_json(row, "args_chars")},
      {"resultChars", number_json(row, "result_chars")},
      {"totalTokensShare", column_json(row, "total_tokens_share")},
      {"outputTokensShare", column_json(row, "output_tokens_share")},
      {"costShare", column_json(row, "cost_share")},
      {"unpricedRequestsShare", column_json(row, "unpriced_share")},
      {"lastUsed", column_json(row, "last_used")},
  };
}

}  // namespace

DbResult<json> stats_tools(sqlite3* db, const TimeRange& range) {
  auto by_tool = union_array(
      db, range.since, false, true, "f.tool_name AS tool_name, " + std::string(kToolAggregates),
      "GROUP BY f.tool_name ORDER BY calls DESC, f.tool_name", tool_row_to_json);
  if (!by_tool) return fail(std::move(by_tool).error());

  auto by_tool_model = union_array(
      db, range.since, false, true,
      "f.tool_name AS tool_name, f.model AS model, f.provider AS provider, " +
          std::string(kToolAggregates),
      "GROUP BY f.tool_name, f.model, f.provider ORDER BY calls DESC, f.tool_name, f.model, "
      "f.provider",
      [](sqlite3_stmt* row) {
        return merge_json_objects(tool_row_to_json(row),
                                  json{{"model", text_of(row, "model").value_or("")},
                                       {"provider", text_of(row, "provider").value_or("")}});
      });
  if (!by_tool_model) return fail(std::move(by_tool_model).error());

  const std::int64_t w = range.bucket_ms;
  auto series = union_array(
      db, range.since, w < kHourMs, true,
      bucket_expr(w) +
          " AS bucket, f.tool_name AS tool_name, SUM(f.calls) AS calls, SUM(f.errors) AS errors",
      "GROUP BY 1, f.tool_name ORDER BY 1", FieldShaper(kToolSeriesFields));
  if (!series) return fail(std::move(series).error());

  return json{{"byTool", std::move(*by_tool)},
              {"byToolModel", std::move(*by_tool_model)},
              {"series", std::move(*series)}};
}

// --- Providers ----------------------------------------------------------------

json provider_row_to_json(sqlite3_stmt* row) {
  // Each token column read as a real, NULL and the like as 0, added in order.
  double total = number_of(row, "input_tokens");
  total += number_of(row, "output_tokens");
  total += number_of(row, "cache_read_tokens");
  total += number_of(row, "cache_write_tokens");
  return {
      {"provider", column_json(row, "provider")},
      {"totalRequests", column_json(row, "requests")},
      {"failedRequests", column_json(row, "failed")},
      {"models", column_json(row, "models")},
      {"totalInputTokens", column_json(row, "input_tokens")},
      {"totalOutputTokens", column_json(row, "output_tokens")},
      {"totalCacheReadTokens", column_json(row, "cache_read_tokens")},
      {"totalCacheWriteTokens", column_json(row, "cache_write_tokens")},
      {"totalTokens", json_number(total)},
      {"totalCost", column_json(row, "cost_total")},
      {"unpricedRequests", column_json(row, "unpriced")},
      {"totalPremiumRequests", column_json(row, "premium_requests")},
      {"avgTokensPerSecond", column_json(row, "avg_tps")},
  };
}

void sort_providers_by_tokens(std::vector<json>& providers) {
  std::stable_sort(providers.begin(), providers.end(), [](const json& a, const json& b) {
    return total_order_key(token_key(a)) > total_order_key(token_key(b));
  });
}

DbResult<std::vector<json>> provider_rollup_query(sqlite3* db, std::optional<std::int64_t> since) {
  auto source = rollup_union(db, since, false, false);
  if (!source) return fail(std::move(source).error());
  std::vector<json> out;
  auto done = for_each_union_row(
      db,
      "f.provider AS provider, SUM(f.requests) AS requests, SUM(f.failed) AS failed,"
      "\n\t\t COUNT(DISTINCT f.model) AS models, SUM(f.input_tokens) AS input_tokens, "
      "SUM(f.output_tokens) AS output_tokens,"
      "\n\t\t SUM(f.cache_read_tokens) AS cache_read_tokens, SUM(f.cache_write_tokens) AS "
      "cache_write_tokens,"
      "\n\t\t TOTAL(f.cost_total) AS cost_total, SUM(f.unpriced) AS unpriced, "
      "TOTAL(f.premium_requests) AS premium_requests,"
      "\n\t\t TOTAL(f.tps_sum) / NULLIF(SUM(f.tps_n), 0) AS avg_tps",
      *source, "GROUP BY f.provider",
      [&](sqlite3_stmt* row) { out.push_back(provider_row_to_json(row)); });
  if (!done) return fail(std::move(done).error());
  sort_providers_by_tokens(out);
  return out;
}

DbResult<json> stats_providers(sqlite3* db, const TimeRange& range) {
  auto hourly = union_array(
      db, range.since, false, false,
      "f.provider AS provider, CAST(strftime('%H', f.bucket / 1000, 'unixepoch', 'localtime') AS "
      "INTEGER) AS hour,"
      "\n\t\t SUM(f.input_tokens + f.output_tokens + f.cache_read_tokens + f.cache_write_tokens) "
      "AS total_tokens,"
      "\n\t\t SUM(f.output_tokens) AS output_tokens, SUM(f.requests) AS requests",
      "GROUP BY f.provider, hour ORDER BY f.provider, hour", FieldShaper(kHourFields));
  if (!hourly) return fail(std::move(hourly).error());

  const std::int64_t w = range.bucket_ms;
  auto series = union_array(
      db, range.since, w < kHourMs, false,
      bucket_expr(w) +
          " AS bucket, f.provider AS provider,"
          "\n\t\t SUM(f.input_tokens + f.output_tokens + f.cache_read_tokens + "
          "f.cache_write_tokens) AS total_tokens,"
          "\n\t\t TOTAL(f.cost_total) AS cost, SUM(f.unpriced) AS unpriced, SUM(f.requests) AS "
          "requests",
      "GROUP BY 1, f.provider ORDER BY 1", FieldShaper(kProviderSeriesFields));
  if (!series) return fail(std::move(series).error());

  auto providers = provider_rollup_query(db, range.since);
  if (!providers) return fail(std::move(providers).error());

  return json{{"hourly", std::move(*hourly)},
              {"providers", json(std::move(*providers))},
              {"series", std::move(*series)}};
}

// --- Model dashboard ----------------------------------------------------------

DbResult<json> stats_model_dashboard(sqlite3* db, const TimeRange& range) {
  const std::int64_t w = range.bucket_ms;
  const bool raw = w < kHourMs;
  const std::string head =
      bucket_expr(w) +
      " AS bucket, f.model AS model, f.provider AS provider, SUM(f.requests) AS requests";
  constexpr std::string_view kTail = "GROUP BY 1, f.model, f.provider ORDER BY 1";

  auto model_series =
      union_array(db, range.since, raw, false, head, kTail, FieldShaper(kModelSeriesFields));
  if (!model_series) return fail(std::move(model_series).error());

  auto perf_series =
      union_array(db, range.since, raw, false,
                  head +
                      ",\n\t\t TOTAL(f.ttft_sum) / NULLIF(SUM(f.ttft_n), 0) AS avg_ttft,"
                      "\n\t\t TOTAL(f.tps_sum) / NULLIF(SUM(f.tps_n), 0) AS avg_tps",
                  kTail, FieldShaper(kModelPerformanceFields));
  if (!perf_series) return fail(std::move(perf_series).error());

  auto by_model = union_array(
      db, range.since, false, false,
      "f.model AS model, f.provider AS provider, " + std::string(kTotalsSelectList),
      "GROUP BY f.model, f.provider ORDER BY requests DESC", [](sqlite3_stmt* row) {
        return merge_json_objects(
            json{{"model", column_json(row, "model")}, {"provider", column_json(row, "provider")}},
            totals_row_to_json(row));
      });
  if (!by_model) return fail(std::move(by_model).error());

  return json{{"byModel", std::move(*by_model)},
              {"modelPerformanceSeries", std::move(*perf_series)},
              {"modelSeries", std::move(*model_series)}};
}

// --- Speed --------------------------------------------------------------------

DbResult<json> stats_speed(sqlite3* db, std::optional<std::int64_t> since) {
  auto stmt = Statement::prepare(
      db,
      "SELECT timestamp, provider, model, output_tokens, duration - ttft AS gen_ms,\n"
      "                input_tokens + cache_read_tokens + cache_write_tokens AS ctx_tokens\n"
      "         FROM messages\n"
      "         WHERE timestamp >= ?1 AND error_message IS NULL AND stop_reason NOT IN "
      "('error', 'aborted')\n"
      "           AND output_tokens > 0 AND ttft > 0 AND duration > ttft\n"
      "         ORDER BY timestamp DESC LIMIT ?2");
  if (!stmt) return fail(std::move(stmt).error());
  const std::int64_t lower = since.value_or(std::numeric_limits<std::int64_t>::min());
  if (auto b = stmt->bind_all({lower, kSpeedSampleLimit}); !b) return fail(std::move(b).error());
  json out = json::array();
  FieldShaper shape(kSpeedFields);
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    out.push_back(shape(stmt->get()));
  }
  return out;
}

}  // namespace kestrun_lib::stats
