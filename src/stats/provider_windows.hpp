// "/api/stats/provider-windows": the rate-limit windows of the provider
// accounts (usage_history of agent.db), with per-window insights and, for one
// provider, a reduced series of used fractions per window and account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/stats/db.hpp"

namespace kestrun::stats {

// One usage_history sample; values of unexpected storage classes read as 0,
// empty or absent.
struct UsageRow {
  double recorded_at = 0;  // ms
  std::string provider;
  std::string account_key;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
  std::string limit_id;  // ":primary" / ":secondary" suffix names a window
  std::string label;
  std::optional<std::string> window_label;
  std::optional<double> used_fraction;  // 0..1
  std::optional<std::string> status;    // "exhausted" when out of quota
};

// Series of more points than this are reduced to one point per bucket.
inline constexpr size_t kMaxSeriesPoints = 400;

// Maps the current row of a statement with the usage columns (looked up by
// name, ASCII case ignored).
UsageRow read_usage_history(sqlite3_stmt* row);

// The start of the hour that holds `since` (0 without a bound): the lower
// bound of the usage statement.
std::int64_t usage_hour_floor(std::optional<std::int64_t> since);

// The samples of `agent_db` from `since`'s hour on, oldest first; empty when
// the file, the table or any statement fails.
std::vector<UsageRow> read_usage_rows(const std::filesystem::path& agent_db,
                                      std::optional<std::int64_t> since);

struct ProviderWindows {
  std::vector<nlohmann::json> usage_series;     // sorted
  std::vector<nlohmann::json> window_insights;  // sorted
};

// Groups `rows` into windows and accounts. `provider_tokens` is the provider's
// token total over the range (0 when missing).
ProviderWindows stats_provider_windows(std::vector<UsageRow> rows,
                                       const std::map<std::string, double>& provider_tokens);

// {"usageSeries": <series of `provider`, when given and not empty>,
//  "windowInsights": <all insights>}; the error is that of the provider
// totals over stats.db.
DbResult<nlohmann::json> provider_windows_reply(sqlite3* db, std::optional<std::int64_t> since,
                                                const std::optional<std::string>& provider,
                                                const std::filesystem::path& agent_db);

}  // namespace kestrun::stats
