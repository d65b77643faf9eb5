// Request records and the handlers over the statistics database. Handlers
// return a JSON value or the database error; the router turns the error into
// its "HTTP 500: " text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/stats/db.hpp"

namespace kestrun::stats {

// The value of result column `name` (ASCII case ignored) of the current row by
// its storage class: NULL and BLOB give null, INTEGER the integer, REAL
// json_number, TEXT the text (invalid UTF-8 replaced). No such column: null.
nlohmann::json column_json(sqlite3_stmt* row, std::string_view name);

// Positions of the request record's columns among a statement's results,
// found once per statement instead of once per row (ASCII case ignored).
class MessageColumns {
 public:
  enum class Column {
    id,
    session_file,
    entry_id,
    folder,
    model,
    provider,
    api,
    timestamp,
    duration,
    ttft,
    stop_reason,
    error_message,
    agent_type,
    service_tier,
    cost_unpriced,
    input_tokens,
    output_tokens,
    cache_read_tokens,
    cache_write_tokens,
    total_tokens,
    premium_requests,
    cost_input,
    cost_output,
    cost_cache_read,
    cost_cache_write,
    cost_total,
  };
  explicit MessageColumns(sqlite3_stmt* stmt);
  std::optional<int> index(Column c) const { return index_[static_cast<size_t>(c)]; }

 private:
  static constexpr size_t kCount = static_cast<size_t>(Column::cost_total) + 1;
  static constexpr std::string_view kNames[kCount] = {
      "id",
      "session_file",
      "entry_id",
      "folder",
      "model",
      "provider",
      "api",
      "timestamp",
      "duration",
      "ttft",
      "stop_reason",
      "error_message",
      "agent_type",
      "service_tier",
      "cost_unpriced",
      "input_tokens",
      "output_tokens",
      "cache_read_tokens",
      "cache_write_tokens",
      "total_tokens",
      "premium_requests",
      "cost_input",
      "cost_output",
      "cost_cache_read",
      "cost_cache_write",
      "cost_total",
  };
  std::optional<int> index_[kCount];
};

// The request record of one row of `messages` (read by column name, so any
// column order and missing columns are fine).
nlohmann::json message_row_to_json(sqlite3_stmt* row);
nlohmann::json message_row_to_json(sqlite3_stmt* row, const MessageColumns& columns);

inline constexpr std::string_view kRecentRequestsSql =
    "SELECT * FROM messages ORDER BY timestamp DESC LIMIT ?";

// Runs `sql` (exactly one parameter, bound to `param`) and shapes every row
// into a request record, in statement order.
DbResult<nlohmann::json> stats_recent(sqlite3* db, std::string_view sql, std::int64_t param);

// The latest failed requests (stop_reason 'error'), at or after `since` when
// given, newest first.
DbResult<nlohmann::json> stats_errors(sqlite3* db, std::optional<std::int64_t> since,
                                      std::int64_t limit);

}  // namespace kestrun::stats
