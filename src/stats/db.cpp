/*
 * Wraps the SQLite C calls so that failures come back as values instead of codes. The usual path
 * is to open a handle, prepare a statement on it, bind its values, then step and read columns from
 * the raw row pointer that get() gives. The column helpers look at the current row, so their
 * results belong to the latest step. A statement keeps a plain pointer to its connection for error
 * texts, so the handle must outlive it.
 */
#include "src/stats/db.hpp"

#include "core/text/utf8.hpp"

namespace kestrun::stats {

Result<DbHandle, std::string> open_db_readonly(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const std::string shown = utf8_lossy(native);
  // c_str() below would end at the NUL and open a different file from the one named.
  if (native.find('\0') != std::string::npos) {
    return fail("HTTP 500: " + shown + ": path contains a NUL byte");
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before `rc` is
  // looked at and gets closed on the error path too.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail("HTTP 500: " + shown + ": " + msg);
  }
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) {
    return fail("HTTP 500: " + std::string(sqlite3_errmsg(db.get())));
  }
  return db;
}

DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(DbError{sqlite3_errmsg(db)});
  }
  // SQLite reports success with a null statement for text that is blank or only a comment.
  if (!stmt) return fail(DbError{"empty statement"});
  return Statement(db, stmt);
}

DbError Statement::error() const {
  return DbError{sqlite3_errmsg(db_)};
}

DbResult<void> Statement::bind_all(std::initializer_list<std::int64_t> values) {
  const int needed = sqlite3_bind_parameter_count(stmt_.get());
  // SQLite treats an unbound parameter as NULL, so too few values would quietly change the query's
  // result. Two values for three parameters give "got 2, needed 3".
  if (static_cast<int>(values.size()) != needed) {
    return fail(DbError{"wrong number of parameters: got " + std::to_string(values.size()) +
                        ", needed " + std::to_string(needed)});
  }
  int pos = 1;
  for (std::int64_t v : values) {
    if (auto r = bind_int64(pos++, v); !r) return r;
  }
  return Ok{};
}

DbResult<void> Statement::bind_int64(int position, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), position, value) != SQLITE_OK) return fail(error());
  return Ok{};
}

DbResult<void> Statement::bind_text(int position, std::string_view value) {
  // A null data pointer would bind SQL NULL, so an empty view is passed as "". SQLITE_TRANSIENT
  // makes SQLite copy the bytes, so `value` need not live until the step.
  if (sqlite3_bind_text64(stmt_.get(), position, value.empty() ? "" : value.data(), value.size(),
                          SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return fail(error());
  }
  return Ok{};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

std::optional<int> find_column(sqlite3_stmt* row, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const int n = sqlite3_column_count(row);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(row, i);
    if (!col) continue;
    std::string_view cv(col);
    if (cv.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < cv.size() && same; ++k) {
      same = lower(static_cast<unsigned char>(cv[k])) == lower(static_cast<unsigned char>(name[k]));
    }
    if (same) return i;
  }
  return std::nullopt;
}

std::optional<double> real_at(sqlite3_stmt* row, std::optional<int> column) {
  if (!column) return std::nullopt;
  // The stored type is checked first because SQLite would otherwise convert, turning text or NULL
  // into 0 where callers need to see "none".
  switch (sqlite3_column_type(row, *column)) {
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(row, *column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(row, *column);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> text_at(sqlite3_stmt* row, std::optional<int> column) {
  if (!column || sqlite3_column_type(row, *column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, *column));
  return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(row, *column)));
}

}  // namespace kestrun::stats
