/*
 * Reads and deletes rows of the agent's SQLite table of remembered approvals. The three command
 * functions at the end resolve the database path and call list_grants or delete_grants, which open
 * a connection, check for the table, then prepare and step one statement. Small helpers return raw
 * SQLite messages, and the two main functions wrap those with the action and the path. A missing
 * file or table counts as an empty store, not as a failure.
 */
#include "src/agent/approvals.hpp"

#include <sys/stat.h>

#include <memory>

#include <sqlite3.h>

#include "core/files/dirs.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::agent::approvals {

namespace {

// In the functions below the statement is declared after the connection, so it is finalized first.
// sqlite3_close_v2 also accepts null, and with statements still open it defers the close.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// `verb` is a Portuguese infinitive that completes the sentence. The path is converted lossily
// because file names on Linux need not be valid UTF-8.
CommandError failure(std::string_view verb, const fs::path& db, std::string_view why) {
  return CommandError("não foi possível " + std::string(verb) + " as aprovações lembradas (" +
                      utf8_lossy(db.native()) + "): " + std::string(why));
}

// No connection (and no error) when the file cannot be seen: an empty store.
CmdResult<Db> open_approval_db(const fs::path& path, int flags, std::string_view verb) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Db();
  sqlite3* raw = nullptr;
  // The callers' flags leave out SQLITE_OPEN_CREATE, so a file that vanishes after the stat gives
  // an error and not a new empty database. No mutex is needed: the connection stays within one
  // call.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked, since SQLite usually hands out a handle even when opening fails,
  // and that handle must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // The handle holds the more detailed message; it is null when SQLite could not allocate one,
    // and then the code's generic text is used.
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(failure(verb, path, why));
  }
  // The agent may be writing at the same moment: SQLite retries a locked database for up to 5000
  // ms before it reports it as busy.
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) {
    return fail(failure(verb, path, sqlite3_errmsg(db.get())));
  }
  return db;
}

CmdResult<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(CommandError(sqlite3_errmsg(db)));
  }
  return Stmt(raw);
}

// True/false, or the database's error text.
CmdResult<bool> grants_table_exists(sqlite3* db) {
  auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'grants'");
  if (!stmt) return fail(stmt.error());
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(CommandError(sqlite3_errmsg(db)));
}

// Accepts text and nothing else: NULL, a number or a blob is an error, where sqlite3_column_text
// alone would convert it. The type is read first because it is undefined after such a conversion.
CmdResult<std::string> text_column(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) {
    return fail(CommandError("Invalid column type at index: " + std::to_string(col) +
                             ", name: " + sqlite3_column_name(stmt, col)));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // The length comes from SQLite and is read after the text pointer, so a NUL inside the value is
  // kept; grant keys contain one.
  std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  if (!utf8_valid(value)) {
    return fail(CommandError("Invalid UTF-8 text at index: " + std::to_string(col)));
  }
  return value;
}

CmdResult<ApprovalGrant> read_grant_row(sqlite3_stmt* stmt) {
  ApprovalGrant g;
  auto key = text_column(stmt, 0);
  if (!key) return fail(key.error());
  auto tool = text_column(stmt, 1);
  if (!tool) return fail(tool.error());
  auto at = text_column(stmt, 2);
  if (!at) return fail(at.error());
  g.key = std::move(*key);
  g.tool = std::move(*tool);
  g.approved_at = std::move(*at);
  // Only the first NUL separates. The key "exec\0git\0status" gives tier "exec" and subject
  // "git\0status"; the key "git" has no NUL, so its tier stays empty and its subject is "git".
  std::size_t nul = g.key.find('\0');
  if (nul == std::string::npos) {
    g.subject = g.key;
  } else {
    g.tier = g.key.substr(0, nul);
    g.subject = g.key.substr(nul + 1);
  }
  return g;
}

}  // namespace

nlohmann::ordered_json ApprovalGrant::to_json() const {
  // The key goes out whole, NUL included, because approval_grants_remove has to receive it back
  // unchanged to match the row.
  return {{"key", key},
          {"tool", tool},
          {"tier", tier},
          {"subject", subject},
          {"approvedAt", approved_at}};
}

fs::path approval_db_path() {
  return agent_dir() / "approval-cache.db";
}

// All or nothing: one row with a wrong type or invalid UTF-8 fails the whole list, and the rows
// read before it are dropped.
CmdResult<std::vector<ApprovalGrant>> list_grants(const fs::path& path) {
  constexpr std::string_view verb = "ler";
  auto db = open_approval_db(path, SQLITE_OPEN_READONLY, verb);
  if (!db) return fail(db.error());
  if (!*db) return std::vector<ApprovalGrant>{};
  auto exists = grants_table_exists(db->get());
  if (!exists) return fail(failure(verb, path, exists.error().message));
  if (!*exists) return std::vector<ApprovalGrant>{};

  // Rows without a key are filtered here, as read_grant_row would reject them. Ordering by key as
  // well keeps grants with equal times in a stable order.
  auto stmt = prepare(db->get(),
                      "SELECT key, tool, approved_at FROM grants WHERE key IS NOT NULL "
                      "ORDER BY approved_at DESC, key");
  if (!stmt) return fail(failure(verb, path, stmt.error().message));
  std::vector<ApprovalGrant> out;
  while (true) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(failure(verb, path, sqlite3_errmsg(db->get())));
    auto grant = read_grant_row(stmt->get());
    if (!grant) return fail(failure(verb, path, grant.error().message));
    out.push_back(std::move(*grant));
  }
  return out;
}

// Deleting a key that is not there also succeeds, so repeating a removal is harmless. An absent
// key means all rows; an empty string is still a key and matches only an empty one.
CmdResult<void> delete_grants(const fs::path& path, const std::optional<std::string>& key) {
  constexpr std::string_view verb = "apagar";
  auto db = open_approval_db(path, SQLITE_OPEN_READWRITE, verb);
  if (!db) return fail(db.error());
  if (!*db) return Ok{};
  auto exists = grants_table_exists(db->get());
  if (!exists) return fail(failure(verb, path, exists.error().message));
  if (!*exists) return Ok{};

  auto stmt = prepare(db->get(), key ? "DELETE FROM grants WHERE key = ?1" : "DELETE FROM grants");
  if (!stmt) return fail(failure(verb, path, stmt.error().message));
  // Bound by byte count, because a C string would end at the NUL and match the tier alone.
  if (key && sqlite3_bind_text(stmt->get(), 1, key->data(), static_cast<int>(key->size()),
                               SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(failure(verb, path, sqlite3_errmsg(db->get())));
  }
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  // The delete has run only once SQLite reports SQLITE_DONE; a lock that outlasts the busy timeout
  // ends up here as an error.
  if (rc != SQLITE_DONE) return fail(failure(verb, path, sqlite3_errmsg(db->get())));
  return Ok{};
}

CmdResult<nlohmann::ordered_json> approval_grants_list() {
  auto grants = list_grants(approval_db_path());
  if (!grants) return fail(grants.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *grants) out.push_back(g.to_json());
  return out;
}

CmdResult<void> approval_grants_remove(const std::string& key) {
  return delete_grants(approval_db_path(), key);
}

CmdResult<void> approval_grants_clear() {
  return delete_grants(approval_db_path(), std::nullopt);
}

}  // namespace kestrun::agent::approvals
