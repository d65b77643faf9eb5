// Request records and the recent / failed request lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/stats/query.hpp"
#include "src/stats/reply_json.hpp"
#include "support/stats_fixture.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// Runs `sql` on an in-memory database and applies `fn` to its first row.
template <class Fn>
void with_row(const char* sql, Fn fn) {
  // This helper returns void because the ASSERT macros need that. The database is declared before
  // the statement, so the statement is destroyed first, and `fn` must not keep the row pointer
  // beyond its call.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  WritableDb db(raw);
  auto stmt = Statement::prepare(db.get(), sql);
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto row = stmt->step();
  // The outer test rules out a failed step, the inner one a query that gave no row.
  ASSERT_TRUE(row && *row);
  fn(stmt->get());
}

}  // namespace

// Numbers are compared as text where the form matters. A whole real such as 3.0 is written as the
// integer 3, but 1e300 and 2^53 keep their floating-point form.
TEST(StatsQuery, ColumnJsonByStorageClass) {
  with_row(
      "SELECT NULL AS n, 42 AS i, 3.0 AS r_whole, 3.5 AS r, 1e300 AS big, "
      "9007199254740992.0 AS two53, 'héllo' AS t, CAST(x'61ff62' AS TEXT) AS bad, "
      "x'00ff' AS b, '' AS empty, 0.015 AS Cost_Total",
      [](sqlite3_stmt* row) {
        EXPECT_EQ(column_json(row, "n"), json(nullptr));
        EXPECT_EQ(reply_text(column_json(row, "i")), "42");
        EXPECT_EQ(reply_text(column_json(row, "r_whole")), "3");
        EXPECT_EQ(reply_text(column_json(row, "r")), "3.5");
        EXPECT_EQ(reply_text(column_json(row, "big")), "1e300");
        // 2^53 is 9007199254740992, one above the largest integer a double holds without
        // ambiguity, so it is the first whole value here that must not turn into an integer.
        EXPECT_EQ(reply_text(column_json(row, "two53")), "9007199254740992.0");
        EXPECT_EQ(column_json(row, "t"), json("héllo"));
        // The invalid byte becomes U+FFFD. The literal is split because "b" is a hex digit and
        // would otherwise be read as part of the \xBD escape.
        EXPECT_EQ(column_json(row, "bad"), json("a\xEF\xBF\xBD"
                                                "b"));
        // Blobs have no JSON form and give null, the same as a column that is not in the row.
        EXPECT_EQ(column_json(row, "b"), json(nullptr));
        EXPECT_EQ(column_json(row, "empty"), json(""));
        EXPECT_EQ(reply_text(column_json(row, "cost_total")), "0.015");  // ASCII case ignored
        EXPECT_EQ(column_json(row, "missing"), json(nullptr));
      });
}

// Each case selects one column, so the other fields show what a missing column gives. Premium
// requests take numbers and otherwise fall back to 0; costUnpriced is true for a numeric 1 but not
// for 2 or the text '1'; agentType keeps text, even empty, and otherwise becomes "main". A missing
// cost stays null, so it is not mistaken for a cost of zero.
TEST(StatsQuery, RequestRecordEdgeValues) {
  struct Case {
    const char* select;
    const char* key;  // JSON pointer into the record
    json expected;
  } cases[] = {
      {"NULL AS premium_requests", "/usage/premiumRequests", 0},
      {"2.5 AS premium_requests", "/usage/premiumRequests", 2.5},
      {"'2' AS premium_requests", "/usage/premiumRequests", 0},
      {"2 AS premium_requests", "/usage/premiumRequests", 2},
      {"1 AS cost_unpriced", "/costUnpriced", true},
      {"1.0 AS cost_unpriced", "/costUnpriced", true},
      {"2 AS cost_unpriced", "/costUnpriced", false},
      {"NULL AS cost_unpriced", "/costUnpriced", false},
      {"'1' AS cost_unpriced", "/costUnpriced", false},
      {"NULL AS agent_type", "/agentType", "main"},
      {"'' AS agent_type", "/agentType", ""},
      {"7 AS agent_type", "/agentType", "main"},
      {"'explore' AS Agent_Type", "/agentType", "explore"},
      {"1 AS x", "/agentType", "main"},
      {"1 AS x", "/costUnpriced", false},
      {"1 AS x", "/usage/cost/total", nullptr},
      {"0.25 AS cost_total", "/usage/cost/total", 0.25},
      {"3.0 AS duration", "/duration", 3},
  };
  for (const auto& c : cases) {
    std::string sql = std::string("SELECT ") + c.select;
    with_row(sql.c_str(), [&](sqlite3_stmt* row) {
      json record = message_row_to_json(row);
      // json compares numbers by value, so 3 and 3.0 are equal here; ColumnJsonByStorageClass
      // checks the written form. A key that is absent makes at() throw and fails the test.
      EXPECT_EQ(record.at(json::json_pointer(c.key)), c.expected) << c.select;
    });
  }
  // Every key of the record is there even for an empty row.
  with_row("SELECT 1 AS x", [](sqlite3_stmt* row) {
    EXPECT_EQ(reply_text(message_row_to_json(row)),
              R"({"agentType":"main","api":null,"costUnpriced":false,"duration":null,)"
              R"("entryId":null,"errorMessage":null,"folder":null,"id":null,"model":null,)"
              R"("provider":null,"serviceTier":null,"sessionFile":null,"stopReason":null,)"
              R"("timestamp":null,"ttft":null,"usage":{"cacheRead":null,"cacheWrite":null,)"
              R"("cost":{"cacheRead":null,"cacheWrite":null,"input":null,"output":null,)"
              R"("total":null},"input":null,"output":null,"premiumRequests":0,)"
              R"("totalTokens":null}})");
  });
}

TEST(StatsQuery, RecentAndErrorsFollowTheRows) {
  TempTree tmp;
  StatsFixture fx = make_stats_fixture(tmp.path());
  auto db = open_db_readonly(fx.stats_db);
  ASSERT_TRUE(db) << db.error();

  // The expected order is worked out from the fixture's own list, newest first, independently of
  // the SQL.
  auto by_time = fx.requests;
  std::sort(by_time.begin(), by_time.end(),
            [](auto& a, auto& b) { return a.timestamp > b.timestamp; });

  auto recent = stats_recent(db->get(), kRecentRequestsSql, 5);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*recent)[i]["id"], by_time[i].id);
  // SQLite takes a negative LIMIT as no limit, so 0 gives nothing and -1 gives every row.
  EXPECT_EQ(stats_recent(db->get(), kRecentRequestsSql, 0)->size(), 0u);
  EXPECT_EQ(stats_recent(db->get(), kRecentRequestsSql, -1)->size(), fx.requests.size());

  // Seven days are 604,800,000 ms, which still fits the int in which the product is computed.
  const std::int64_t since = fx.now_ms - 7 * 86'400'000;
  std::vector<std::int64_t> all_errors, week_errors;
  for (const auto& r : by_time) {
    if (r.stop_reason != "error") continue;
    all_errors.push_back(r.id);
    // The lower bound is inclusive: a failure exactly at `since` belongs to the week.
    if (r.timestamp >= since) week_errors.push_back(r.id);
  }
  auto ids = [](const json& arr) {
    std::vector<std::int64_t> out;
    for (const auto& r : arr) out.push_back(r["id"].get<std::int64_t>());
    return out;
  };
  EXPECT_EQ(ids(*stats_errors(db->get(), std::nullopt, -1)), all_errors);
  EXPECT_EQ(ids(*stats_errors(db->get(), since, 1000)), week_errors);
  // An aborted request carries an error message but is not a failure.
  auto failed = stats_errors(db->get(), std::nullopt, -1);
  ASSERT_TRUE(failed);
  for (const auto& r : *failed) EXPECT_EQ(r["stopReason"], "error");

  // Two placeholders for one limit must be refused. SQLite would treat the unbound one as NULL and
  // run the query, giving a wrong list without an error.
  auto bad = stats_recent(db->get(), "SELECT * FROM messages WHERE id = ? OR id = ?", 1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("parameters"), std::string::npos);
  EXPECT_FALSE(stats_recent(db->get(), "SELECT * FROM nowhere LIMIT ?", 1));
}

// A default-constructed json value prints as "null", so the text comparison makes sure that no
// rows still gives an array.
TEST(StatsQuery, EmptyTableGivesEmptyLists) {
  TempTree tmp;
  fs::path path = tmp.path() / "stats.db";
  // The writing handle is a temporary and is gone by the end of this statement, before the
  // read-only open.
  create_stats_schema(open_writable(path).get());
  auto db = open_db_readonly(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(reply_text(*stats_recent(db->get(), kRecentRequestsSql, 100)), "[]");
  EXPECT_EQ(reply_text(*stats_errors(db->get(), 0, 100)), "[]");
}

TEST(StatsQuery, OpenReadOnlyNeverCreates) {
  TempTree tmp;
  fs::path missing = tmp.path() / "stats.db";
  auto db = open_db_readonly(missing);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "HTTP 500: " + missing.string() + ": unable to open database file");
  EXPECT_FALSE(fs::exists(missing));

  // Read-only for real: a write through the connection fails.
  create_stats_schema(open_writable(missing).get());
  auto ro = open_db_readonly(missing);
  ASSERT_TRUE(ro);
  // SQLite prepares a write on a read-only connection without complaint and refuses it when it is
  // stepped, so the failure is expected there.
  auto stmt = Statement::prepare(ro->get(), "DELETE FROM messages");
  ASSERT_TRUE(stmt);
  EXPECT_FALSE(stmt->step());
}
