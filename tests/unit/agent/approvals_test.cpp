/*
 * Checks how remembered approvals are listed, removed and cleared in an SQLite file, both through
 * calls that locate the database themselves and through list_grants, which is handed the path. A
 * test starts with an Agent, which points KESTRUN_AGENT_DIR at its own directory, then fills the
 * database with make_db or leaves it absent. The Agent has to exist before the calls that take no
 * path, since the variable leads them to the file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "src/agent/approvals.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::agent::approvals;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

using namespace std::string_literals;

// An absent key or tool is stored as SQL NULL, which the tests tell apart from an empty string.
struct Row {
  std::optional<std::string> key;
  std::optional<std::string> tool;
  std::string approved_at;
};

// A small database in the agent's layout (extra columns included).
void make_db(const fs::path& path, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE grants (key TEXT, tool TEXT, approved_at TEXT, "
                         "scope TEXT DEFAULT 'x')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO grants (key, tool, approved_at) VALUES (?, ?, ?)",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (const auto& r : rows) {
    // The explicit length keeps keys with NUL bytes whole: with -1, "write\0/x" would be stored as
    // "write". SQLITE_TRANSIENT makes SQLite copy the bytes, needed because approved_at arrives in
    // a temporary optional that is gone before sqlite3_step runs.
    auto bind = [&](int i, const std::optional<std::string>& v) {
      if (v) {
        sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, i);
      }
    };
    bind(1, r.key);
    bind(2, r.tool);
    bind(3, r.approved_at);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// `env` is declared after `dir`, so it is destroyed first, while the directory object is still
// alive.
struct Agent {
  Agent() { env.set("KESTRUN_AGENT_DIR", dir.path().string()); }
  fs::path db() const { return dir / "approval-cache.db"; }
  TempDir dir;
  ScopedEnv env;
};

}  // namespace

TEST(ApprovalGrants, MissingDatabaseIsEmptyAndNeverCreated) {
  Agent a;
  auto list = approval_grants_list();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), "[]");
  EXPECT_TRUE(approval_grants_remove("x"));
  EXPECT_TRUE(approval_grants_clear());
  // sqlite3_open creates a missing file by default, so this catches a read or delete that opens
  // the database that way.
  EXPECT_FALSE(fs::exists(a.db()));

  // A database without the table behaves the same.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(a.db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(approval_grants_list()->dump(), "[]");
  EXPECT_TRUE(approval_grants_clear());
}

TEST(ApprovalGrants, ListSplitsKeysAndOrdersNewestFirst) {
  Agent a;
  make_db(a.db(), {
                      {"write\0/home/u/a.txt"s, "edit", "2025-01-02T00:00:00Z"},
                      {"plain"s, "bash", "2025-01-03T00:00:00Z"},
                      {"net\0host\0port"s, "fetch", "2025-01-02T00:00:00Z"},
                      {std::nullopt, "bash", "2025-01-09T00:00:00Z"},
                      {"a\0b"s, "read", "2025-01-01T00:00:00Z"},
                  });
  auto grants = list_grants(a.db());
  ASSERT_TRUE(grants) << grants.error().message;
  // Five rows go in and four come out: the row with a null key is dropped, although its time is
  // the newest.
  ASSERT_EQ(grants->size(), 4u);
  EXPECT_EQ((*grants)[0].key, "plain");
  EXPECT_EQ((*grants)[0].tier, "");
  EXPECT_EQ((*grants)[0].subject, "plain");
  // Equal times come in ascending key order.
  EXPECT_EQ((*grants)[1].tier, "net");
  // Only the first NUL splits the key, so later ones stay in the subject. A key without any, like
  // "plain", has an empty tier and is its own subject.
  EXPECT_EQ((*grants)[1].subject, "host\0port"s);
  EXPECT_EQ((*grants)[2].tier, "write");
  EXPECT_EQ((*grants)[2].subject, "/home/u/a.txt");
  EXPECT_EQ((*grants)[3].key, "a\0b"s);

  auto json = approval_grants_list();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)[2].dump(), R"({"key":"write\u0000/home/u/a.txt","tool":"edit","tier":"write",)"
                               R"("subject":"/home/u/a.txt","approvedAt":"2025-01-02T00:00:00Z"})");
}

TEST(ApprovalGrants, RemoveTakesTheKeyAsABoundValue) {
  Agent a;
  make_db(a.db(), {
                      {"write\0/x"s, "edit", "1"},
                      {"x' OR '1'='1"s, "edit", "2"},
                      {""s, "edit", "3"},
                  });
  ASSERT_TRUE(approval_grants_remove("' OR '1'='1"));  // matches nothing
  EXPECT_EQ(list_grants(a.db())->size(), 3u);
  // An empty key is an ordinary value here: it removes the one row stored under "", not the whole
  // table.
  ASSERT_TRUE(approval_grants_remove(""));
  ASSERT_TRUE(approval_grants_remove("write\0/x"s));
  auto left = list_grants(a.db());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].key, "x' OR '1'='1");
  ASSERT_TRUE(approval_grants_clear());
  EXPECT_TRUE(list_grants(a.db())->empty());
  ASSERT_TRUE(approval_grants_clear());  // an empty table
}

TEST(ApprovalGrants, FailuresNameTheVerbAndTheFile) {
  Agent a;
  // A null tool fails the whole listing, unlike a null key, which only loses its row.
  make_db(a.db(), {{"k"s, std::nullopt, "1"}});
  auto list = approval_grants_list();
  ASSERT_FALSE(list);
  const std::string prefix =
      "não foi possível ler as aprovações lembradas (" + a.db().string() + "): ";
  // rfind from position 0 can match only at the start, so the reason after the prefix is left
  // open.
  EXPECT_EQ(list.error().message.rfind(prefix, 0), 0u) << list.error().message;

  fs::remove(a.db());
  write_file(a.db(), "this is not a database, just text that is long enough to look like one");
  auto clear = approval_grants_clear();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message, "não foi possível apagar as aprovações lembradas (" +
                                       a.db().string() + "): file is not a database");
}
