/*
 * Turns rows of the `messages` table into nested JSON records and runs the queries that list them.
 * A statement is prepared, bound and stepped to its end, and every row goes through one mapping
 * that reads columns by position. Those positions are looked up by name once per statement, so a
 * table with reordered or absent columns still yields the full set of keys. A database error ends
 * the handler and is returned instead of the records.
 */
#include "src/stats/query.hpp"

#include "core/text/utf8.hpp"
#include "src/stats/db.hpp"
#include "src/stats/reply_json.hpp"

namespace kestrun::stats {

namespace {

nlohmann::json value_json(sqlite3_stmt* row, int i) {
  switch (sqlite3_column_type(row, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(row, i));
    case SQLITE_FLOAT:
      return json_number(sqlite3_column_double(row, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length because sqlite3_column_text may convert the value,
      // and sqlite3_column_bytes then counts the bytes of that UTF-8 form. A null pointer, which
      // SQLite gives when memory runs out, becomes an empty string.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
      int n = sqlite3_column_bytes(row, i);
      return utf8_lossy(std::string_view(p ? p : "", p ? n : 0));
    }
    default:
      return nullptr;
  }
}

DbResult<nlohmann::json> collect_records(Statement& stmt) {
  const MessageColumns columns(stmt.get());
  nlohmann::json out = nlohmann::json::array();
  while (true) {
    auto more = stmt.step();
    // A failed step drops the records gathered so far, so the caller gets the whole list or an
    // error. No rows at all gives an empty array.
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    out.push_back(message_row_to_json(stmt.get(), columns));
  }
  return out;
}

}  // namespace

nlohmann::json column_json(sqlite3_stmt* row, std::string_view name) {
  auto i = find_column(row, name);
  return i ? value_json(row, *i) : nlohmann::json(nullptr);
}

MessageColumns::MessageColumns(sqlite3_stmt* stmt) {
  // index() uses the enum value as a subscript, so kNames must keep the order of Column, and
  // cost_total must stay last because kCount is derived from it.
  for (size_t k = 0; k < kCount; ++k) index_[k] = find_column(stmt, kNames[k]);
}

nlohmann::json message_row_to_json(sqlite3_stmt* row) {
  return message_row_to_json(row, MessageColumns(row));
}

nlohmann::json message_row_to_json(sqlite3_stmt* row, const MessageColumns& columns) {
  using C = MessageColumns::Column;
  auto col = [&](C c) {
    auto i = columns.index(c);
    return i ? value_json(row, *i) : nlohmann::json(nullptr);
  };
  nlohmann::json cost = {
      {"input", col(C::cost_input)},          {"output", col(C::cost_output)},
      {"cacheRead", col(C::cost_cache_read)}, {"cacheWrite", col(C::cost_cache_write)},
      {"total", col(C::cost_total)},
  };
  nlohmann::json usage = {
      {"input", col(C::input_tokens)},
      {"output", col(C::output_tokens)},
      {"cacheRead", col(C::cache_read_tokens)},
      {"cacheWrite", col(C::cache_write_tokens)},
      {"totalTokens", col(C::total_tokens)},
      {"premiumRequests",
       json_number(real_at(row, columns.index(C::premium_requests)).value_or(0.0))},
      {"cost", std::move(cost)},
  };
  nlohmann::json agent_type = "main";
  // A row whose agent type is NULL, not text or has no column keeps "main".
  if (auto i = columns.index(C::agent_type); i && sqlite3_column_type(row, *i) == SQLITE_TEXT) {
    agent_type = value_json(row, *i);
  }
  // Only a value of exactly 1 sets costUnpriced; having no value counts as false.
  auto unpriced = real_at(row, columns.index(C::cost_unpriced));
  return {
      {"id", col(C::id)},
      {"sessionFile", col(C::session_file)},
      {"entryId", col(C::entry_id)},
      {"folder", col(C::folder)},
      {"model", col(C::model)},
      {"provider", col(C::provider)},
      {"api", col(C::api)},
      {"timestamp", col(C::timestamp)},
      {"duration", col(C::duration)},
      {"ttft", col(C::ttft)},
      {"stopReason", col(C::stop_reason)},
      {"errorMessage", col(C::error_message)},
      {"usage", std::move(usage)},
      {"agentType", std::move(agent_type)},
      {"serviceTier", col(C::service_tier)},
      {"costUnpriced", unpriced.has_value() && *unpriced == 1.0},
  };
}

DbResult<nlohmann::json> stats_recent(sqlite3* db, std::string_view sql, std::int64_t param) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto b = stmt->bind_all({param}); !b) return fail(std::move(b).error());
  return collect_records(*stmt);
}

DbResult<nlohmann::json> stats_errors(sqlite3* db, std::optional<std::int64_t> since,
                                      std::int64_t limit) {
  if (!since) {
    return stats_recent(
        db, "SELECT * FROM messages WHERE stop_reason = 'error' ORDER BY timestamp DESC LIMIT ?",
        limit);
  }
  auto stmt = Statement::prepare(db,
                                 "SELECT * FROM messages WHERE stop_reason = 'error' AND "
                                 "timestamp >= ? ORDER BY timestamp DESC LIMIT ?");
  if (!stmt) return fail(std::move(stmt).error());
  // The order follows the placeholders: the time bound first, then the row limit.
  if (auto b = stmt->bind_all({*since, limit}); !b) return fail(std::move(b).error());
  return collect_records(*stmt);
}

}  // namespace kestrun::stats
