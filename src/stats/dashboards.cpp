/*
 * Answers statistics queries by running SQL aggregates and turning their result rows into JSON
 * text. For most replies, rollup_union supplies the source, for_each_union_row steps the
 * statement, and a row writer appends one object per row to a string, which reply_object or
 * raw_reply then wraps. Provider totals are built as json values instead, because they are sorted
 * after the query, and speed samples come straight from the messages table. SQL and writers meet
 * only through column aliases, so an alias has to change in both places. The first failing step
 * ends a request with its error, and text gathered so far is dropped.
 */
#include "src/stats/dashboards.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "src/stats/query.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/reply_rows.hpp"
#include "src/stats/rollup.hpp"

namespace kestrun::stats {

using nlohmann::json;

// Shared by the queries whose rows become a totals object; both totals readers find these columns
// by alias, not by position. It starts without a comma, so a caller putting columns in front must
// supply one. In SQLite, SUM gives NULL when it has no non-NULL input, while TOTAL gives 0.0.
// Averages divide summed values by summed sample counts, so groups weigh by their samples: sums
// 100 and 500 with counts 1 and 4 give 120. NULLIF turns a zero count into a NULL average.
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

// Series with buckets narrower than this ask rollup_union for its raw variant; a width of exactly
// one hour does not.
constexpr std::int64_t kHourMs = 3'600'000;

// Column `name` read as a number: INTEGER or REAL, anything else (or no such
// column) 0.
double number_of(sqlite3_stmt* row, std::string_view name) {
  // The column is searched by name on every call, which suits single rows; the row writers below
  // use a ColumnIndex instead.
  auto i = find_column(row, name);
  if (!i) return 0;
  const int t = sqlite3_column_type(row, *i);
  // The type is tested first because sqlite3_column_double would convert text such as '12' to 12,
  // where this function has to give 0.
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT ? sqlite3_column_double(row, *i) : 0;
}

// Goes through number_of, so a NULL or absent column becomes the number 0. Use column_json where
// the column's own value should reach the reply.
json number_json(sqlite3_stmt* row, std::string_view name) {
  return json_number(number_of(row, name));
}

// Rows whose objects copy result columns through column_json: each pair is
// a reply key and its column. Columns are looked up once per statement.
class FieldRows {
 public:
  // Slot k means the same field in columns_, layout_ and cells_, since all three are built from
  // the one list in its order.
  FieldRows(std::initializer_list<std::pair<std::string_view, std::string_view>> fields)
      : columns_(column_names(fields)), layout_(key_names(fields)), cells_(fields.size()) {}
  void operator()(std::string& out, sqlite3_stmt* row) {
    // Binding comes before any use of columns_[k], as the positions belong to the statement being
    // read.
    columns_.bind(row);
    for (std::size_t k = 0; k < cells_.size(); ++k) cells_[k] = column_cell(row, columns_[k]);
    // The object is appended to `out`; separators and brackets are left to the caller.
    layout_.write(out, cells_.data());
  }

 private:
  using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  static std::vector<std::string_view> key_names(Fields fields) {
    std::vector<std::string_view> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
  static std::vector<std::string_view> column_names(Fields fields) {
    std::vector<std::string_view> out;
    for (const auto& f : fields) out.push_back(f.second);
    return out;
  }
  ColumnIndex columns_;
  ObjectLayout layout_;
  std::vector<Cell> cells_;
};

// The second name of each pair must match an alias in the time series query of stats_overview; the
// first is what the client sees, so the two can be renamed independently.
FieldRows overview_series_rows() {
  return {{"timestamp", "bucket"},
          {"requests", "requests"},
          {"errors", "errors"},
          {"tokens", "tokens"},
          {"cost", "cost"}};
}
// Pairs with the query in stats_costs, where the alias "unpriced" becomes the key
// "unpricedRequests".
FieldRows cost_rows() {
  return {{"timestamp", "bucket"},
          {"model", "model"},
          {"provider", "provider"},
          {"cost", "cost"},
          {"unpricedRequests", "unpriced"},
          {"costInput", "cost_input"},
          {"costOutput", "cost_output"},
          {"costCacheRead", "cost_cache_read"},
          {"costCacheWrite", "cost_cache_write"},
          {"requests", "requests"}};
}
FieldRows tool_series_rows() {
  return {{"timestamp", "bucket"}, {"tool", "tool_name"}, {"calls", "calls"}, {"errors", "errors"}};
}
FieldRows hour_rows() {
  return {{"provider", "provider"},
          {"hour", "hour"},
          {"totalTokens", "total_tokens"},
          {"outputTokens", "output_tokens"},
          {"requests", "requests"}};
}
FieldRows provider_series_rows() {
  return {{"timestamp", "bucket"},          {"provider", "provider"},
          {"totalTokens", "total_tokens"},  {"cost", "cost"},
          {"unpricedRequests", "unpriced"}, {"requests", "requests"}};
}
FieldRows model_series_rows() {
  return {{"timestamp", "bucket"},
          {"model", "model"},
          {"provider", "provider"},
          {"requests", "requests"}};
}
FieldRows model_performance_rows() {
  return {{"timestamp", "bucket"},  {"model", "model"},      {"provider", "provider"},
          {"requests", "requests"}, {"avgTtft", "avg_ttft"}, {"avgTokensPerSecond", "avg_tps"}};
}
// Here "timestamp" is a real column of messages and not a computed bucket, and gen_ms and
// ctx_tokens are aliases computed in the query of stats_speed.
FieldRows speed_rows() {
  return {{"at", "timestamp"},         {"provider", "provider"}, {"model", "model"},
          {"output", "output_tokens"}, {"genMs", "gen_ms"},      {"ctxTokens", "ctx_tokens"}};
}

// The totals object's keys and the columns its values come from.
constexpr std::size_t kTotalsKeys = 18;
// The position of a key is the slot totals_cells fills for it, so adding or moving one means
// changing that function and kTotalsKeys too. This order differs from TotalsColumn: totalCost is
// slot 10 here, while its source column is number 6.
const std::vector<std::string_view>& totals_keys() {
  static const std::vector<std::string_view> keys = {"totalRequests",
                                                     "successfulRequests",
                                                     "failedRequests",
                                                     "errorRate",
                                                     "totalInputTokens",
                                                     "totalOutputTokens",
                                                     "totalCacheReadTokens",
                                                     "totalCacheWriteTokens",
                                                     "cacheRate",
                                                     "cacheSavings",
                                                     "totalCost",
                                                     "unpricedRequests",
                                                     "totalPremiumRequests",
                                                     "avgDuration",
                                                     "avgTtft",
                                                     "avgTokensPerSecond",
                                                     "firstTimestamp",
                                                     "lastTimestamp"};
  return keys;
}
// Positions within totals_columns(), whose list must keep the same order. The 16 columns give 18
// keys: the two prompt cost columns serve only as inputs, and four values (successes, error rate,
// cache rate, savings) are derived.
enum TotalsColumn : std::size_t {
  kRequests,
  kFailed,
  kInputTokens,
  kOutputTokens,
  kCacheReadTokens,
  kCacheWriteTokens,
  kCostTotal,
  kUnpriced,
  kPremiumRequests,
  kAvgDuration,
  kAvgTtft,
  kAvgTps,
  kFirstTs,
  kLastTs,
  kNoCacheInputCost,
  kCachedPromptCost,
  kTotalsColumns
};
const std::vector<std::string_view>& totals_columns() {
  static const std::vector<std::string_view> columns = {
      "requests",           "failed",     "input_tokens", "output_tokens",    "cache_read_tokens",
      "cache_write_tokens", "cost_total", "unpriced",     "premium_requests", "avg_duration",
      "avg_ttft",           "avg_tps",    "first_ts",     "last_ts",          "no_cache_input_cost",
      "cached_prompt_cost"};
  return columns;
}

// The totals object's cells (as totals_row_to_json gives them) from columns
// `c[base …]` laid out as totals_columns().
void totals_cells(sqlite3_stmt* row, const ColumnIndex& c, std::size_t base, Cell* out) {
  // Enum values count from the first totals column, so `base` skips the leading fields of the row.
  auto number = [&](std::size_t k) { return column_number(row, c[base + k]); };
  const double requests = number(kRequests);
  const double failed = number(kFailed);
  const double input = number(kInputTokens);
  const double cache_read = number(kCacheReadTokens);
  const double no_cache = number(kNoCacheInputCost);
  const double cached = number(kCachedPromptCost);
  out[0] = Cell::number(requests);
  // Successes are not stored but derived: 50 requests with 3 failed give 47, and an error rate of
  // 3 / 50 = 0.06. With no requests the rate is 0 instead of a division by zero.
  out[1] = Cell::number(requests - failed);
  out[2] = Cell::number(failed);
  out[3] = Cell::number(requests > 0 ? failed / requests : 0);
  out[4] = Cell::number(input);
  out[5] = Cell::number(number(kOutputTokens));
  out[6] = Cell::number(cache_read);
  out[7] = Cell::number(number(kCacheWriteTokens));
  // The share of prompt tokens read from the cache: input 200 and cache reads 600 give 600 / 800 =
  // 0.75. Cache writes are not part of the denominator.
  out[8] = Cell::number(input + cache_read > 0 ? cache_read / (input + cache_read) : 0);
  // The saved fraction of the cost without a cache: 4.0 without and 1.0 with it give 0.75. The
  // result is negative when the cached cost is the higher one, as 4.0 against 5.0 gives -0.25.
  out[9] = Cell::number(no_cache > 0 ? (no_cache - cached) / no_cache : 0);
  out[10] = Cell::number(number(kCostTotal));
  out[11] = Cell::number(number(kUnpriced));
  out[12] = Cell::number(number(kPremiumRequests));
  // The averages go through column_cell and not through number(), because the select list makes
  // them NULL when there are no samples and that is not the same as an average of 0.
  out[13] = column_cell(row, c[base + kAvgDuration]);
  out[14] = column_cell(row, c[base + kAvgTtft]);
  out[15] = column_cell(row, c[base + kAvgTps]);
  out[16] = Cell::number(number(kFirstTs));
  out[17] = Cell::number(number(kLastTs));
}

// Row objects of some leading column_json fields followed by the totals.
class TotalsRows {
 public:
  // An empty `lead` is allowed and gives the bare totals object. The columns number lead + 16 but
  // the cells lead + 18, so the two arrays line up only in the leading part.
  explicit TotalsRows(std::initializer_list<std::pair<std::string_view, std::string_view>> lead)
      : lead_(lead.size()),
        columns_(names(lead, false)),
        layout_(names(lead, true)),
        cells_(lead.size() + kTotalsKeys) {}
  void operator()(std::string& out, sqlite3_stmt* row) {
    columns_.bind(row);
    for (std::size_t k = 0; k < lead_; ++k) cells_[k] = column_cell(row, columns_[k]);
    // The same offset applies to columns and cells. With one leading field, "requests" is column 1
    // and the totals fill cells 1 to 18.
    totals_cells(row, columns_, lead_, cells_.data() + lead_);
    layout_.write(out, cells_.data());
  }

 private:
  // Builds the key list or the column list from the same pairs, so the leading fields keep equal
  // positions in both.
  static std::vector<std::string_view> names(
      std::initializer_list<std::pair<std::string_view, std::string_view>> lead, bool keys) {
    std::vector<std::string_view> out;
    for (const auto& f : lead) out.push_back(keys ? f.first : f.second);
    const auto& rest = keys ? totals_keys() : totals_columns();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  std::size_t lead_;
  ColumnIndex columns_;
  ObjectLayout layout_;
  std::vector<Cell> cells_;
};

// SQL for the start of the bucket of `width` milliseconds that a row falls in. Integer division
// drops the remainder: with width 3600000, a bucket of 7500000 gives 2 * 3600000 = 7200000. The
// width must not be 0, for which SQLite's division yields NULL and all rows would share one group.
std::string bucket_expr(std::int64_t width) {
  const std::string w = std::to_string(width);
  return "(f.bucket / " + w + ") * " + w;
}

// Runs one statement over a fresh union and writes the array of `write(row)`
// objects into `out`.
template <class Write>
DbResult<void> union_rows(sqlite3* db, std::optional<std::int64_t> since, bool raw, bool tools,
                          std::string_view select, std::string_view tail, std::string& out,
                          Write&& write) {
  // Each call obtains its own source, even when a request runs several statements over the same
  // range. `tools` selects the source with the tool columns, so it has to agree with the columns
  // that `select` and `tail` name.
  auto source = rollup_union(db, since, raw, tools);
  if (!source) return fail(std::move(source).error());
  // Text is appended, not replaced, so `out` should be empty on entry for it to hold just the
  // array. With no rows the result is "[]".
  out.push_back('[');
  bool first = true;
  auto done = for_each_union_row(db, select, *source, tail, [&](sqlite3_stmt* row) {
    if (!first) out.push_back(',');
    first = false;
    write(out, row);
  });
  // By now `out` may hold an unclosed array; callers return the error without using it.
  if (!done) return fail(std::move(done).error());
  out.push_back(']');
  return Ok{};
}

// An object of the given keys (already in byte order) and their texts.
json reply_object(std::initializer_list<std::pair<std::string_view, const std::string*>> members) {
  // Keys are written without escaping and texts are spliced in unchecked, so keys must be plain
  // and each text a complete JSON value. One member costSeries with the text [] gives
  // {"costSeries":[]}. The members are not sorted here; the caller's order is the reply's order.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text] : members) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out += "\":";
    out += *text;
  }
  out.push_back('}');
  return raw_reply(std::move(out));
}

// The order key of a provider: its "totalTokens" as a real, 0 when absent.
double token_key(const json& provider) {
  if (!provider.is_object()) return 0;
  auto it = provider.find("totalTokens");
  return it != provider.end() && it->is_number() ? it->get<double>() : 0;
}

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double x) {
  // For a negative number the shift gives all ones, and the XOR flips every bit but the sign, so
  // that larger magnitudes sort lower; positive numbers stay unchanged. Thus -0.0 becomes -1 and
  // +0.0 stays 0. NaN also gets a fixed place, which a plain comparison of doubles could not give
  // a sort.
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Gives as a json value what totals_cells writes as cells, with the same formulas, so a change to
// one belongs in the other as well. Columns are looked up by name, hence their order in the
// statement does not matter.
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

// On a shared key the value of `b` wins: {"x":1,"y":2} with {"y":3} gives {"x":1,"y":3}. The merge
// is shallow, so nested objects are replaced whole. If either argument is not an object, `a` comes
// back unchanged.
json merge_json_objects(json a, json b) {
  if (!a.is_object() || !b.is_object()) return a;
  // Values can be moved out because `b` is this function's own copy.
  for (auto& [key, value] : b.items()) a[key] = std::move(value);
  return a;
}

// --- Overview -----------------------------------------------------------------

DbResult<json> stats_overview(sqlite3* db, const TimeRange& range) {
  // Stands as the reply's "overall" if the query yields no row.
  std::string overall = "{}";
  {
    auto source = rollup_union(db, range.since, false, false);
    if (!source) return fail(std::move(source).error());
    TotalsRows totals({});
    auto done = for_each_union_row(db, kTotalsSelectList, *source, "", [&](sqlite3_stmt* row) {
      // The row writer appends, so the placeholder has to go first or the text would be "{}"
      // followed by a second object.
      overall.clear();
      totals(overall, row);
    });
    if (!done) return fail(std::move(done).error());
  }

  std::string by_agent;
  {
    // The columns, the keys and the seven cells share one numbering, with the agent type at 0.
    ColumnIndex c({"agent_type", "requests", "input_tokens", "output_tokens", "cache_read_tokens",
                   "cache_write_tokens", "cost_total"});
    const ObjectLayout layout({"agentType", "totalRequests", "totalInputTokens",
                               "totalOutputTokens", "totalCacheReadTokens", "totalCacheWriteTokens",
                               "totalCost"});
    Cell cells[7];
    auto done = union_rows(
        db, range.since, false, false,
        "f.agent_type AS agent_type, SUM(f.requests) AS requests, SUM(f.input_tokens) AS "
        "input_tokens,\n\t\t SUM(f.output_tokens) AS output_tokens, SUM(f.cache_read_tokens) AS "
        "cache_read_tokens,\n\t\t SUM(f.cache_write_tokens) AS cache_write_tokens, "
        "TOTAL(f.cost_total) AS cost_total",
        "GROUP BY f.agent_type", by_agent, [&](std::string& out, sqlite3_stmt* row) {
          c.bind(row);
          // Rows whose agent type is NULL are reported under "main".
          cells[0] = Cell::string(column_text(row, c[0]).value_or("main"));
          cells[1] = column_cell(row, c[1]);
          // Slots 2 to 6 are written as number cells whatever the column's type, unlike the
          // request count, which is copied as it comes.
          for (std::size_t k = 2; k < 7; ++k) cells[k] = Cell::number(column_number(row, c[k]));
          layout.write(out, cells);
        });
    if (!done) return fail(std::move(done).error());
  }

  // The width matters only to the time series; the two totals above cover the whole range. A width
  // of 300000 selects raw rows, since hourly ones could not be split into five-minute buckets.
  const std::int64_t w = range.bucket_ms;
  std::string series;
  auto done =
      union_rows(db, range.since, w < kHourMs, false,
                 bucket_expr(w) +
                     " AS bucket, SUM(f.requests) AS requests, SUM(f.failed) AS errors,\n\t\t "
                     "SUM(f.total_tokens) AS tokens, TOTAL(f.cost_total) AS cost",
                 "GROUP BY 1 ORDER BY 1", series, overview_series_rows());
  if (!done) return fail(std::move(done).error());

  return reply_object({{"byAgentType", &by_agent}, {"overall", &overall}, {"timeSeries", &series}});
}

// --- Costs --------------------------------------------------------------------

DbResult<json> stats_costs(sqlite3* db, std::optional<std::int64_t> since) {
  // Costs are grouped by day whatever range the caller shows. Buckets count from the Unix epoch,
  // so days begin at midnight UTC: 90000000 falls in the day starting at 86400000. Only the day is
  // ordered; models within one day come in no promised order.
  std::string series;
  auto done = union_rows(
      db, since, false, false,
      "(f.bucket / 86400000) * 86400000 AS bucket, f.model AS model, f.provider AS provider, "
      "TOTAL(f.cost_total) AS cost,"
      "\n\t\t SUM(f.unpriced) AS unpriced, TOTAL(f.cost_input) AS cost_input, "
      "TOTAL(f.cost_output) AS cost_output,"
      "\n\t\t TOTAL(f.cost_cache_read) AS cost_cache_read, TOTAL(f.cost_cache_write) AS "
      "cost_cache_write,"
      "\n\t\t SUM(f.requests) AS requests",
      "GROUP BY 1, f.model, f.provider ORDER BY 1", series, cost_rows());
  if (!done) return fail(std::move(done).error());
  return reply_object({{"costSeries", &series}});
}

// --- Folders ------------------------------------------------------------------

DbResult<json> stats_folders(sqlite3* db, std::optional<std::int64_t> since) {
  // The reply is the array itself, without an enclosing object. Sorting by the alias `requests`
  // before the limit keeps the 2000 busiest folders.
  std::string out;
  auto done =
      union_rows(db, since, false, false, "f.folder AS folder, " + std::string(kTotalsSelectList),
                 "GROUP BY f.folder ORDER BY requests DESC LIMIT 2000", out,
                 TotalsRows({{"folder", "folder"}}));
  if (!done) return fail(std::move(done).error());
  return raw_reply(std::move(out));
}

// --- Tools --------------------------------------------------------------------

namespace {

// Needs a source made with `tools` set. Like the totals list it has no leading comma, and its
// aliases are the names ToolRows looks up.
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

// Tool rows: the ten tool fields, then (by tool and model) model and provider.
class ToolRows {
 public:
  // All twelve columns are registered in both modes, but the layout has only ten keys without a
  // model. Model and provider stand last so that leaving them out does not shift the other slots.
  explicit ToolRows(bool with_model)
      : with_model_(with_model),
        columns_({"tool_name", "calls", "errors", "args_chars", "result_chars",
                  "total_tokens_share", "output_tokens_share", "cost_share", "unpriced_share",
                  "last_used", "model", "provider"}),
        layout_(keys(with_model)) {}
  void operator()(std::string& out, sqlite3_stmt* row) {
    columns_.bind(row);
    for (std::size_t k = 0; k < 10; ++k) {
      // Slots 3 and 4, the argument and result character sums, are forced to numbers; the other
      // eight keep the column's own value.
      cells_[k] = k == 3 || k == 4 ? Cell::number(column_number(row, columns_[k]))
                                   : column_cell(row, columns_[k]);
    }
    // The statement by tool alone selects no model or provider, so these columns are read only in
    // the other mode. A NULL in either becomes an empty string.
    if (with_model_) {
      cells_[10] = Cell::string(column_text(row, columns_[10]).value_or(""));
      cells_[11] = Cell::string(column_text(row, columns_[11]).value_or(""));
    }
    layout_.write(out, cells_);
  }

 private:
  static std::vector<std::string_view> keys(bool with_model) {
    std::vector<std::string_view> out = {"tool",
                                         "calls",
                                         "errors",
                                         "argsChars",
                                         "resultChars",
                                         "totalTokensShare",
                                         "outputTokensShare",
                                         "costShare",
                                         "unpricedRequestsShare",
                                         "lastUsed"};
    if (with_model) {
      out.push_back("model");
      out.push_back("provider");
    }
    return out;
  }
  bool with_model_;
  ColumnIndex columns_;
  ObjectLayout layout_;
  Cell cells_[12];
};

}  // namespace

DbResult<json> stats_tools(sqlite3* db, const TimeRange& range) {
  std::string by_tool;
  // Tools with equal call counts are ordered by name, which keeps the list from changing order
  // between requests.
  auto done = union_rows(
      db, range.since, false, true, "f.tool_name AS tool_name, " + std::string(kToolAggregates),
      "GROUP BY f.tool_name ORDER BY calls DESC, f.tool_name", by_tool, ToolRows(false));
  if (!done) return fail(std::move(done).error());

  std::string by_tool_model;
  // The same totals split by model and provider, with these also in the tie-break. The sums per
  // tool are queried separately and not added up from these rows.
  done = union_rows(db, range.since, false, true,
                    "f.tool_name AS tool_name, f.model AS model, f.provider AS provider, " +
                        std::string(kToolAggregates),
                    "GROUP BY f.tool_name, f.model, f.provider ORDER BY calls DESC, f.tool_name, "
                    "f.model, f.provider",
                    by_tool_model, ToolRows(true));
  if (!done) return fail(std::move(done).error());

  const std::int64_t w = range.bucket_ms;
  std::string series;
  done = union_rows(
      db, range.since, w < kHourMs, true,
      bucket_expr(w) +
          " AS bucket, f.tool_name AS tool_name, SUM(f.calls) AS calls, SUM(f.errors) AS errors",
      "GROUP BY 1, f.tool_name ORDER BY 1", series, tool_series_rows());
  if (!done) return fail(std::move(done).error());

  return reply_object({{"byTool", &by_tool}, {"byToolModel", &by_tool_model}, {"series", &series}});
}

// --- Providers ----------------------------------------------------------------

json provider_row_to_json(sqlite3_stmt* row) {
  // Each token column read as a real, NULL and the like as 0, added in order.
  double total = number_of(row, "input_tokens");
  total += number_of(row, "output_tokens");
  total += number_of(row, "cache_read_tokens");
  total += number_of(row, "cache_write_tokens");
  // token_key reads "totalTokens" back by name when the providers are sorted. If the key were
  // renamed there alone, every provider would count as 0 and the list would keep the query's
  // order.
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

// Largest total first. The sort is stable, so providers with equal totals keep their incoming
// order, and entries without a numeric total count as 0.
void sort_providers_by_tokens(std::vector<json>& providers) {
  std::stable_sort(providers.begin(), providers.end(), [](const json& a, const json& b) {
    return total_order_key(token_key(a)) > total_order_key(token_key(b));
  });
}

// The SQL has no ORDER BY because the rank depends on a sum formed in provider_row_to_json. Models
// are counted as distinct values per provider, so this number cannot be had by adding up partial
// results.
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
  std::string hourly;
  // Gathers usage by hour of the day, so the same hour on different days falls into one row.
  // Milliseconds are divided by 1000 for strftime, and 'localtime' uses the time zone of the
  // machine running this. In UTC, bucket 7200000 becomes 7200 seconds, '02' and, after the cast,
  // 2.
  auto done = union_rows(
      db, range.since, false, false,
      "f.provider AS provider, CAST(strftime('%H', f.bucket / 1000, 'unixepoch', 'localtime') AS "
      "INTEGER) AS hour,"
      "\n\t\t SUM(f.input_tokens + f.output_tokens + f.cache_read_tokens + f.cache_write_tokens) "
      "AS total_tokens,"
      "\n\t\t SUM(f.output_tokens) AS output_tokens, SUM(f.requests) AS requests",
      "GROUP BY f.provider, hour ORDER BY f.provider, hour", hourly, hour_rows());
  if (!done) return fail(std::move(done).error());

  const std::int64_t w = range.bucket_ms;
  std::string series;
  done = union_rows(
      db, range.since, w < kHourMs, false,
      bucket_expr(w) +
          " AS bucket, f.provider AS provider,"
          "\n\t\t SUM(f.input_tokens + f.output_tokens + f.cache_read_tokens + "
          "f.cache_write_tokens) AS total_tokens,"
          "\n\t\t TOTAL(f.cost_total) AS cost, SUM(f.unpriced) AS unpriced, SUM(f.requests) AS "
          "requests",
      "GROUP BY 1, f.provider ORDER BY 1", series, provider_series_rows());
  if (!done) return fail(std::move(done).error());

  auto providers = provider_rollup_query(db, range.since);
  if (!providers) return fail(std::move(providers).error());
  // reply_object takes pointers to finished texts, so the sorted list is serialised into a named
  // string that lives until the reply is built.
  const std::string provider_text = reply_text(json(std::move(*providers)));

  return reply_object({{"hourly", &hourly}, {"providers", &provider_text}, {"series", &series}});
}

// --- Model dashboard ----------------------------------------------------------

DbResult<json> stats_model_dashboard(sqlite3* db, const TimeRange& range) {
  const std::int64_t w = range.bucket_ms;
  const bool raw = w < kHourMs;
  // Both series start from this select list and share kTail, so they return the same groups and a
  // client can match them by bucket, model and provider.
  const std::string head =
      bucket_expr(w) +
      " AS bucket, f.model AS model, f.provider AS provider, SUM(f.requests) AS requests";
  constexpr std::string_view kTail = "GROUP BY 1, f.model, f.provider ORDER BY 1";

  std::string model_series;
  auto done =
      union_rows(db, range.since, raw, false, head, kTail, model_series, model_series_rows());
  if (!done) return fail(std::move(done).error());

  std::string perf_series;
  done = union_rows(db, range.since, raw, false,
                    head +
                        ",\n\t\t TOTAL(f.ttft_sum) / NULLIF(SUM(f.ttft_n), 0) AS avg_ttft,"
                        "\n\t\t TOTAL(f.tps_sum) / NULLIF(SUM(f.tps_n), 0) AS avg_tps",
                    kTail, perf_series, model_performance_rows());
  if (!done) return fail(std::move(done).error());

  std::string by_model;
  // Totals over the whole range need no fine buckets, so raw rows are not requested here even when
  // the two series use them.
  done = union_rows(db, range.since, false, false,
                    "f.model AS model, f.provider AS provider, " + std::string(kTotalsSelectList),
                    "GROUP BY f.model, f.provider ORDER BY requests DESC", by_model,
                    TotalsRows({{"model", "model"}, {"provider", "provider"}}));
  if (!done) return fail(std::move(done).error());

  return reply_object({{"byModel", &by_model},
                       {"modelPerformanceSeries", &perf_series},
                       {"modelSeries", &model_series}});
}

// --- Speed --------------------------------------------------------------------

DbResult<json> stats_speed(sqlite3* db, std::optional<std::int64_t> since) {
  // Reads single messages, not rollups. Requiring a positive ttft and a longer duration keeps
  // gen_ms above 0: a duration of 2500 and a ttft of 500 give 2000. A NULL stop_reason is left out
  // too, because NOT IN then yields NULL, which WHERE does not accept.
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
  // Without a lower bound the smallest 64-bit integer is used, so one statement serves both cases
  // and no integer timestamp is excluded.
  const std::int64_t lower = since.value_or(std::numeric_limits<std::int64_t>::min());
  // The order of the values follows ?1 and ?2. As the newest rows come first, the limit drops the
  // oldest samples.
  if (auto b = stmt->bind_all({lower, kSpeedSampleLimit}); !b) return fail(std::move(b).error());
  std::string out = "[";
  // Made once outside the loop so that its column lookup serves all rows of the statement.
  FieldRows rows = speed_rows();
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    // The text begins as the single character "[", so a length above 1 means that an object has
    // already been written.
    if (out.size() > 1) out.push_back(',');
    rows(out, stmt->get());
  }
  out.push_back(']');
  return raw_reply(std::move(out));
}

}  // namespace kestrun::stats
