/*
 * Stores approvals as rows of a SQLite table and looks them up by exact key. Each call opens the
 * database and closes it again, so no handle outlives a call. Lookups open it read-only and treat
 * a failure as not approved, while changes go through open_read_write, which creates the file and
 * table when needed.
 */
#include "approval_cache.hpp"

#include <system_error>
#include <utility>

#include "output.hpp"
#include "stamps.hpp"

namespace standin {

namespace fs = std::filesystem;

ApprovalCache::ApprovalCache(fs::path path) : path_(std::move(path)) {}

bool ApprovalCache::granted(const std::string& key) {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it must be closed here too;
    // closing null does nothing.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  bool found = false;
  sqlite3_stmt* st = nullptr;
  // Fails when the table does not exist, which leaves `found` false.
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM grants WHERE key = ?1", -1, &st, nullptr) ==
      SQLITE_OK) {
    // Keys hold a NUL byte: bound as text of that exact length.
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

void ApprovalCache::grant(const std::string& key, const std::string& tool) {
  std::error_code ec;
  // SQLite creates the file but not its folders.
  fs::create_directories(path_.parent_path(), ec);
  sqlite3* db = open_read_write();
  if (!db) return;
  sqlite3_stmt* st = nullptr;
  // Granting a key again replaces its row, with the new tool and time.
  if (sqlite3_prepare_v2(
          db, "INSERT OR REPLACE INTO grants (key, tool, approved_at) VALUES (?1, ?2, ?3)", -1, &st,
          nullptr) == SQLITE_OK) {
    std::string at = iso_now();
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, tool.data(), static_cast<int>(tool.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) diag(std::string("approval cache: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

int ApprovalCache::clear() {
  std::error_code ec;
  // Opening would otherwise create a database just to empty it.
  if (!fs::exists(path_, ec)) return 0;
  sqlite3* db = open_read_write();
  if (!db) return 0;
  sqlite3_exec(db, "DELETE FROM grants", nullptr, nullptr, nullptr);
  int n = sqlite3_changes(db);
  sqlite3_close(db);
  return n;
}

// The caller owns the returned handle and must close it; null means the open failed and was
// reported.
sqlite3* ApprovalCache::open_read_write() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    diag(std::string("approval cache: ") + (db ? sqlite3_errmsg(db) : "cannot open"));
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to five seconds for another connection's lock.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS grants (key TEXT PRIMARY KEY, tool TEXT NOT NULL, "
               "approved_at TEXT NOT NULL)",
               nullptr, nullptr, nullptr);
  return db;
}

}  // namespace standin
