// Read-only access to the agent's SQLite databases: one connection per request,
// prepared statements with bound parameters only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::stats {

// A failure of the database layer: SQLite's own message where it has one.
struct DbError {
  std::string message;
};
template <class T>
using DbResult = Result<T, DbError>;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens `path` read-only (no creation, no connection mutex) with a 5000 ms busy
// timeout. The error is the finished statistics text ("HTTP 500: <path>: ...").
Result<DbHandle, std::string> open_db_readonly(const std::filesystem::path& path);

// One prepared statement. Values are bound by position (1-based).
class Statement {
 public:
  static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Binds `values` to positions 1..n; the count must equal the statement's
  // number of parameters.
  DbResult<void> bind_all(std::initializer_list<std::int64_t> values);
  DbResult<void> bind_int64(int position, std::int64_t value);
  DbResult<void> bind_text(int position, std::string_view value);

  // True with a row ready, false when done.
  DbResult<bool> step();

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError error() const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Index of the first result column whose name equals `name` ignoring ASCII
// case, or none.
std::optional<int> find_column(sqlite3_stmt* row, std::string_view name);

// An INTEGER or REAL column as a double; anything else (or no column) none.
std::optional<double> real_at(sqlite3_stmt* row, std::optional<int> column);

// A TEXT column's bytes; anything else (or no column) none.
std::optional<std::string> text_at(sqlite3_stmt* row, std::optional<int> column);

}  // namespace kestrun::stats
