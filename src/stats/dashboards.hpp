// The range dashboards over the statistics database: overview, costs, folders,
// tools, providers, model dashboard and speed. Each returns the reply value or
// the first database error (the router makes that "HTTP 500: …"); nothing of a
// reply is returned after an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/stats/db.hpp"
#include "src/stats/stats.hpp"

namespace kestrun::stats {

// The sixteen totals over union rows `f` (requests … last_ts), starting with a
// line break and a tab.
extern const std::string_view kTotalsSelectList;

// The totals object of one row carrying the totals columns (missing or
// non-numeric columns count as 0; the averages are null when absent).
nlohmann::json totals_row_to_json(sqlite3_stmt* row);

// `a` with every entry of `b` inserted (b wins on equal keys) when both are
// objects; otherwise `a` unchanged.
nlohmann::json merge_json_objects(nlohmann::json a, nlohmann::json b);

// "/api/stats/overview": {"byAgentType", "overall", "timeSeries"}.
DbResult<nlohmann::json> stats_overview(sqlite3* db, const TimeRange& range);

// "/api/stats/costs": {"costSeries"}, one entry per UTC day, model and provider.
DbResult<nlohmann::json> stats_costs(sqlite3* db, std::optional<std::int64_t> since);

// "/api/stats/folders": array of per-folder totals, busiest first, at most 2000.
DbResult<nlohmann::json> stats_folders(sqlite3* db, std::optional<std::int64_t> since);

// "/api/stats/tools": {"byTool", "byToolModel", "series"}.
DbResult<nlohmann::json> stats_tools(sqlite3* db, const TimeRange& range);

// "/api/stats/providers": {"hourly", "providers", "series"}. The hourly
// profile uses the machine's local time zone.
DbResult<nlohmann::json> stats_providers(sqlite3* db, const TimeRange& range);

// Per-provider totals, most tokens first (also read by the provider windows).
DbResult<std::vector<nlohmann::json>> provider_rollup_query(sqlite3* db,
                                                            std::optional<std::int64_t> since);
nlohmann::json provider_row_to_json(sqlite3_stmt* row);
// Stable, by "totalTokens" descending (IEEE total order; absent counts as 0).
void sort_providers_by_tokens(std::vector<nlohmann::json>& providers);

// "/api/stats/model-dashboard": {"byModel", "modelPerformanceSeries", "modelSeries"}.
DbResult<nlohmann::json> stats_model_dashboard(sqlite3* db, const TimeRange& range);

// "/api/stats/speed": up to 5000 recent successful requests, newest first.
inline constexpr std::int64_t kSpeedSampleLimit = 5000;
DbResult<nlohmann::json> stats_speed(sqlite3* db, std::optional<std::int64_t> since);

}  // namespace kestrun::stats
