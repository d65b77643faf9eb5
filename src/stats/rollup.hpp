// The row source every range statistic aggregates over: the agent's hourly
// rollups where they can be trusted, plus the hours they cannot answer (the
// partial first hour of the range, the dirty hours) recomputed from the raw
// rows into the same columns. Callers wrap it as "SELECT … FROM (<sql>) f …".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/stats/db.hpp"

namespace kestrun::stats {

// SQL text of a union and its integer parameters, in placeholder order.
struct RowSource {
  std::string sql;
  std::vector<std::int64_t> params;
};

// More dirty hours than this and the rollups are read as they stand.
inline constexpr int kMaxRecomputedHours = 96;

// `since` filters only when present and positive. `raw` ignores the rollups and
// buckets raw rows by five minutes (for bucket widths below one hour); `tools`
// selects tool rows instead of message rows. Rollup mode probes rollup_dirty
// first; its failure (e.g. the table is missing) is the result.
DbResult<RowSource> rollup_union(sqlite3* db, std::optional<std::int64_t> since, bool raw,
                                 bool tools);

// The recomputed column lists, bucketed by `bucket`. Message rows take the
// column prefix ("" or "m."); tool rows always read "t." and "m.".
std::string message_aggregates(std::string_view bucket, std::string_view prefix);
std::string tool_aggregates(std::string_view bucket);

// Prepares "SELECT <select> FROM (<source>) f <tail>", binds the source's
// parameters and hands every row to `on_row`. The first database error ends it.
DbResult<void> for_each_union_row(sqlite3* db, std::string_view select, const RowSource& source,
                                  std::string_view tail,
                                  const std::function<void(sqlite3_stmt*)>& on_row);

// Binds `values` to positions 1..n; the count must equal the statement's
// number of parameters.
DbResult<void> bind_int64_list(Statement& stmt, const std::vector<std::int64_t>& values);

}  // namespace kestrun::stats
