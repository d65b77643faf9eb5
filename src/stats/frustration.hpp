// "/api/stats/frustration": how many of the user's messages showed annoyance,
// annoyance aimed at the assistant, or anger, overall and per model. A judge's
// verdict decides where one exists, the agent's lexical signals otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "src/stats/db.hpp"

namespace kestrun::stats {

// {"byModel", "job", "judgeAvailable", "overall"} for messages at or after
// `since` (no bound when absent or not positive), or the first database error.
DbResult<nlohmann::json> stats_frustration(sqlite3* db, std::optional<std::int64_t> since);

}  // namespace kestrun::stats
