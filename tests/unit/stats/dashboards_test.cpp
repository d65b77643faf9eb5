// The range dashboards through stats_get: reply shapes on empty tables, the
// figures on hand-made rows, and agreement with a generated tree.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>

#include "src/stats/dashboards.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// One day in milliseconds, the unit of the timestamps in these tables.
constexpr std::int64_t kDay = 86'400'000;
// 2024-01-01T00:00:00Z
constexpr std::int64_t kJan1 = 1'704'067'200'000;

// The empty string sends no range at all and so tests the default.
const char* const kRanges[] = {"?range=1h", "", "?range=7d", "?range=30d", "?range=all"};

// A stats.db of our own making, with the environment pointing at it.
class StatsDashboardDb : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, whatever the order here. The comma
  // expression creates the config folder before the database is opened inside it, and the schema
  // follows once the handle exists.
  StatsDashboardDb()
      : config_(tmp_.path() / "config"),
        db_((std::filesystem::create_directories(config_), open_writable(config_ / "stats.db"))),
        env_(config_, tmp_.path() / "agent") {
    create_stats_schema(db_.get());
  }

  // Inserts one request row at `ts`, with `more` replacing single columns. The expected figures
  // below lean on the default row: 1000 ms duration, 100 ms to the first token, 20 output tokens,
  // 30 total tokens, model "m1", provider "p1" and folder "/w".
  void message(std::int64_t ts, const std::vector<std::pair<std::string, SqlValue>>& more = {}) {
    insert_message(db_.get(), ts, more);
  }

  // Declared first and so destroyed last: the database handle closes before the folder that holds
  // its file goes.
  TempTree tmp_;
  std::filesystem::path config_;
  WritableDb db_;
  ScopedStatsEnv env_;
};

// Sets TZ for a scope (tzset so the C library reads it) and restores it.
class ScopedTz {
 public:
  // Copies the old value before setenv, because the pointer from getenv may no longer be valid
  // once the variable changes.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // With no earlier value the variable must be removed, since an empty TZ does not mean the
      // same to the C library as an absent one.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which is different from TZ set to an empty string.
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(StatsDashboardDb, EmptyTablesGiveZeroAndNullShapes) {
  // The replies are compared as text, so key order and number format count too. With no rows,
  // averages are null because there is nothing to divide by, while counts, sums and rates are 0.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/stats/overview",
       R"({"byAgentType":[],"overall":{"avgDuration":null,"avgTokensPerSecond":null,"avgTtft":null,)"
       R"("cacheRate":0,"cacheSavings":0,"errorRate":0,"failedRequests":0,"firstTimestamp":0,)"
       R"("lastTimestamp":0,"successfulRequests":0,"totalCacheReadTokens":0,)"
       R"("totalCacheWriteTokens":0,"totalCost":0,"totalInputTokens":0,"totalOutputTokens":0,)"
       R"("totalPremiumRequests":0,"totalRequests":0,"unpricedRequests":0},"timeSeries":[]})"},
      {"/api/stats/costs", R"({"costSeries":[]})"},
      {"/api/stats/folders", "[]"},
      {"/api/stats/tools", R"({"byTool":[],"byToolModel":[],"series":[]})"},
      {"/api/stats/providers", R"({"hourly":[],"providers":[],"series":[]})"},
      {"/api/stats/model-dashboard",
       R"({"byModel":[],"modelPerformanceSeries":[],"modelSeries":[]})"},
      {"/api/stats/speed", "[]"},
  };
  // Seven routes with five ranges make 35 requests, and the range must not alter the shape of an
  // empty reply.
  for (const auto& [path, want] : cases) {
    for (const char* range : kRanges) {
      auto got = stats_get(std::string(path) + range);
      ASSERT_TRUE(got) << path << range << ": " << got.error().message;
      EXPECT_EQ(*got, want) << path << range;
    }
  }
}

TEST_F(StatsDashboardDb, MissingDirtyTableFailsRollupRoutes) {
  // The table lists hours whose rollup is out of date. Without it a rollup route cannot tell which
  // hours to trust, so it has to report the database error instead of giving figures.
  exec_sql(db_.get(), "DROP TABLE rollup_dirty");
  for (const char* path :
       {"/api/stats/overview", "/api/stats/costs", "/api/stats/folders", "/api/stats/tools",
        "/api/stats/providers", "/api/stats/model-dashboard"}) {
    auto got = stats_get(std::string(path) + "?range=7d");
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, "HTTP 500: no such table: rollup_dirty") << path;
  }
  // Speed reads the raw rows only.
  EXPECT_EQ(stats_get("/api/stats/speed").value_or("?"), "[]");
}

TEST_F(StatsDashboardDb, OverviewFigures) {
  // Ten requests, ten minutes apart from midnight: 3 errors, 2 with a cost, 7 without an agent
  // type. They touch two hours but a single day.
  for (int i = 0; i < 10; ++i) {
    std::vector<std::pair<std::string, SqlValue>> c = {
        {"input_tokens", SqlValue::Int(30)},
        {"cache_read_tokens", SqlValue::Int(10)},
        {"cost_total", SqlValue::Real(i < 2 ? 1.5 : 0)},
        {"stop_reason", SqlValue::Text(i < 3 ? "error" : "stop")},
        {"agent_type", i < 7 ? SqlValue::Null() : SqlValue::Text("main")},
    };
    if (i == 0) {
      // Only this row has a cost without cache: 2.0 against 0.25 + 0.25 + 0 actually charged. The
      // saving is a share, (2.0 - 0.5) / 2.0 = 0.75.
      c.push_back({"cost_no_cache_input", SqlValue::Real(2.0)});
      c.push_back({"cost_input", SqlValue::Real(0.25)});
      c.push_back({"cost_cache_read", SqlValue::Real(0.25)});
      c.push_back({"cost_cache_write", SqlValue::Real(0)});
    }
    message(kJan1 + i * 600'000, c);
  }
  // Run after all inserts, so that the routes below find these rows in the rollup.
  rebuild_rollups(db_.get());
  json o = stats_reply("/api/stats/overview?range=all");
  const json& all = o["overall"];
  EXPECT_EQ(all["totalRequests"], 10);
  EXPECT_EQ(all["successfulRequests"], 7);
  // 3 errors in 10 requests. The cache rate below is cache reads over input plus cache reads, 10 /
  // (30 + 10) = 0.25 for each row and so for the total.
  EXPECT_EQ(reply_text(all["errorRate"]), "0.3");
  EXPECT_EQ(reply_text(all["cacheRate"]), "0.25");
  EXPECT_EQ(reply_text(all["cacheSavings"]), "0.75");
  // Compared as reply text, which pins that a whole real number is written as "3" and not "3.0".
  EXPECT_EQ(reply_text(all["totalCost"]), "3");
  EXPECT_EQ(all["avgDuration"], 1000);
  EXPECT_EQ(all["avgTokensPerSecond"], 20);
  EXPECT_EQ(all["firstTimestamp"], kJan1);
  EXPECT_EQ(all["lastTimestamp"], kJan1 + 9 * 600'000);
  // NULL and the text "main" are two entries, both shown as "main".
  ASSERT_EQ(o["byAgentType"].size(), 2u);
  EXPECT_EQ(o["byAgentType"][0]["agentType"], "main");
  EXPECT_EQ(o["byAgentType"][1]["agentType"], "main");
  // 7 rows with NULL and 3 with "main". Only the sum is checked, so the order of the two entries
  // stays open.
  EXPECT_EQ(o["byAgentType"][0]["totalRequests"].get<int>() +
                o["byAgentType"][1]["totalRequests"].get<int>(),
            10);
  // With range=all the buckets are whole days, so all ten rows fall into one. Its 300 tokens are
  // ten times the total_tokens column's 30, not a new sum of input, output and cache tokens.
  EXPECT_EQ(o["timeSeries"],
            json::parse(R"([{"cost":3,"errors":3,"requests":10,"timestamp":1704067200000,)"
                        R"("tokens":300}])"));
}

// The default range's figures come from its requests alone, whether the
// hour is rolled up, waiting as dirty, or read raw: the average duration and
// the average speed are those of the same rows.
TEST_F(StatsDashboardDb, DefaultRangeFiguresAgreeWithTheirRequests) {
  struct Request {
    std::int64_t duration, output;
  };
  // 40 tokens in 0.8 s, 60 in 1.2 s, 50 in 1 s: 1 s on average, 50 tokens/s each.
  const Request requests[] = {{800, 40}, {1200, 60}, {1000, 50}};
  enum class Hour { RolledUp, Dirty };
  // The same rows are read twice, first through a finished rollup and then with an empty rollup
  // and their hours marked dirty. Both ways must give the same figures.
  for (Hour state : {Hour::RolledUp, Hour::Dirty}) {
    // Clears the rows and both rollup tables, otherwise the second state would count the first
    // state's requests as well.
    exec_sql(db_.get(),
             "DELETE FROM messages; DELETE FROM message_rollup; DELETE FROM rollup_dirty");
    const std::int64_t now = kestrun::stats::now_ms();
    // All within the last hour, as on a first day.
    std::int64_t at = now - 30 * 60'000;
    for (const Request& r : requests) {
      message(at, {{"duration", SqlValue::Int(r.duration)},
                   {"output_tokens", SqlValue::Int(r.output)}});
      // The rows lie 30, 29 and 28 minutes back, so after the loop `at` is 27 minutes back, just
      // past the last row.
      at += 60'000;
    }
    if (state == Hour::RolledUp) {
      rebuild_rollups(db_.get());
    } else {
      // Walks the same minutes and marks the hour that holds each; dividing and multiplying by
      // 3,600,000 rounds down to the start of the hour. The rows may lie across a full hour, so
      // two hours can need marking, and OR IGNORE absorbs the repeats.
      for (std::int64_t t = now - 30 * 60'000; t <= at; t += 60'000)
        exec_sql(db_.get(), "INSERT OR IGNORE INTO rollup_dirty VALUES (" +
                                std::to_string(t / 3'600'000 * 3'600'000) + ")");
    }
    for (const char* range : {"", "?range=1h", "?range=7d"}) {
      json o = stats_reply(std::string("/api/stats/overview") + range);
      const json& all = o["overall"];
      const std::string where = std::string(range) + (state == Hour::Dirty ? " dirty" : "");
      // All three rows lie inside each of these ranges, the last hour included, so the figures may
      // not change with the range.
      EXPECT_EQ(all["totalRequests"], 3) << where;
      EXPECT_EQ(all["avgDuration"], 1000) << where;
      EXPECT_EQ(all["avgTokensPerSecond"], 50) << where;
    }
  }
}

TEST_F(StatsDashboardDb, ProviderHourFollowsTheLocalZone) {
  // 10:20 UTC: hour 10 in UTC, 15:50 (hour 15) in India (UTC+5:30).
  message(kJan1 + 10 * 3'600'000 + 1'200'000,
          {{"provider", SqlValue::Text("anthropic")}, {"cache_write_tokens", SqlValue::Null()}});
  // 11:00 UTC is 16:30 in India, so this row is one hour after the first in both zones: 10 and 11,
  // or 15 and 16.
  message(kJan1 + 11 * 3'600'000,
          {{"provider", SqlValue::Text("openai")}, {"input_tokens", SqlValue::Int(500)}});
  rebuild_rollups(db_.get());
  // The rollup is built once and read under two zones, so the local hour has to be worked out at
  // reading time. A half-hour offset shows whether minutes are taken into account: 10:20 + 5:30 =
  // 15:50.
  for (auto [tz, hour] : {std::pair{"UTC", 10}, std::pair{"Asia/Kolkata", 15}}) {
    // Lives for one turn of the loop, so the earlier zone is back before the next one is set and
    // before the requests after the loop.
    ScopedTz zone(tz);
    json p = stats_reply("/api/stats/providers?range=all");
    ASSERT_EQ(p["hourly"].size(), 2u) << tz;
    EXPECT_EQ(p["hourly"][0]["provider"], "anthropic");
    EXPECT_EQ(p["hourly"][0]["hour"], hour) << tz;
    EXPECT_EQ(p["hourly"][1]["hour"], hour + 1) << tz;
  }
  json p = stats_reply("/api/stats/providers?range=all");
  // Most tokens first; a NULL token column adds nothing to "totalTokens" while
  // its own key stays null.
  ASSERT_EQ(p["providers"].size(), 2u);
  EXPECT_EQ(p["providers"][0]["provider"], "openai");
  // 500 input and 20 output tokens. The total is added up from the token columns, as the row's own
  // total_tokens column still has its default.
  EXPECT_EQ(p["providers"][0]["totalTokens"], 520);
  EXPECT_EQ(p["providers"][1]["totalTokens"], 30);
  EXPECT_EQ(p["providers"][1]["totalCacheWriteTokens"], nullptr);
  EXPECT_EQ(p["providers"][1]["models"], 1);
  EXPECT_EQ(p["providers"][1]["avgTokensPerSecond"], 20);
  // A bucket with a NULL token column adds nothing to the SQL sum.
  ASSERT_EQ(p["series"].size(), 2u);
  EXPECT_EQ(p["series"][0]["timestamp"], kJan1);
  // In SQL a sum with a NULL term is NULL, and this bucket has no other row to add. The provider
  // list above shows 30 for the same row because it skips the missing part.
  EXPECT_EQ(p["series"][0]["totalTokens"], nullptr);
  EXPECT_EQ(p["series"][1]["totalTokens"], 520);
}

// Sorts by falling totalTokens: b with 7.5 comes first, then a and c, equal at 5, in their given
// order. The array and the object without totalTokens rank below them, again in their given order.
TEST(StatsDashboards, ProviderOrderIsStableByTotalTokens) {
  std::vector<json> list = {{{"provider", "a"}, {"totalTokens", 5}},
                            {{"provider", "b"}, {"totalTokens", 7.5}},
                            json::array(),
                            {{"provider", "c"}, {"totalTokens", 5}},
                            {{"provider", "d"}}};
  sort_providers_by_tokens(list);
  std::string order;
  for (const auto& p : list) order += p.is_object() ? p.value("provider", "-") : "[]";
  EXPECT_EQ(order, "bac[]d");
}

TEST(StatsDashboards, MergeJsonObjects) {
  // Each case is left, right, result. On a shared key the right side wins; a right side that is
  // not an object changes nothing, and a left side that is not an object is returned as it is.
  const json cases[][3] = {
      {{{"folder", "/a"}}, {{"totalRequests", 3}}, {{"folder", "/a"}, {"totalRequests", 3}}},
      {{{"k", 1}, {"x", 0}}, {{"k", 2}}, {{"k", 2}, {"x", 0}}},
      {{{"k", 1}}, json::array({1}), {{"k", 1}}},
      {nullptr, {{"k", 1}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_json_objects(c[0], c[1]), c[2]);
}

TEST_F(StatsDashboardDb, ToolRows) {
  // The tool calls below carry the same session_file and entry_id, which ties them to this request
  // and its tokens.
  message(kJan1, {{"session_file", SqlValue::Text("s")},
                  {"entry_id", SqlValue::Text("e")},
                  {"total_tokens", SqlValue::Int(1000)}});
  // Adds a call that claims to be one of two in its turn, so each call is credited with half of
  // the request's tokens and cost.
  auto call = [&](std::int64_t ts, SqlValue name, SqlValue model) {
    insert_row(db_.get(), "tool_calls",
               {{"session_file", SqlValue::Text("s")},
                {"entry_id", SqlValue::Text("e")},
                {"timestamp", SqlValue::Int(ts)},
                {"tool_name", name},
                {"model", model},
                {"provider", SqlValue::Text("p1")},
                {"calls_in_turn", SqlValue::Int(2)}});
  };
  call(kJan1 + 1, SqlValue::Text("read"), SqlValue::Null());
  call(kJan1 + 2, SqlValue::Null(), SqlValue::Text("m1"));
  // Run once the request and both calls are in, because the shares need the request's figures.
  rebuild_rollups(db_.get());
  json t = stats_reply("/api/stats/tools?range=all");
  ASSERT_EQ(t["byTool"].size(), 2u);
  // Equal counts: a NULL name sorts first and shows as null.
  EXPECT_EQ(t["byTool"][0]["tool"], nullptr);
  // Half of the request for one call: 1000 / 2 = 500 total tokens and 20 / 2 = 10 output tokens.
  // lastUsed is the call's own time, not the start of a bucket.
  EXPECT_EQ(reply_text(t["byTool"][1]),
            R"({"argsChars":0,"calls":1,"costShare":0,"errors":0,"lastUsed":1704067200001,)"
            R"("outputTokensShare":10,"resultChars":0,"tool":"read","totalTokensShare":500,)"
            R"("unpricedRequestsShare":0})");
  ASSERT_EQ(t["byToolModel"].size(), 2u);
  // A NULL model is shown as an empty string here, while a NULL tool name stays null.
  EXPECT_EQ(t["byToolModel"][1]["model"], "");
  EXPECT_EQ(t["byToolModel"][1]["provider"], "p1");
  // Both calls fall into the same day bucket but keep a point each, as the series is split by
  // tool; the null name again comes first.
  EXPECT_EQ(t["series"],
            json::parse(R"([{"calls":1,"errors":0,"timestamp":1704067200000,"tool":null},
      {"calls":1,"errors":0,"timestamp":1704067200000,"tool":"read"}])"));
}

TEST_F(StatsDashboardDb, SpeedSamples) {
  const std::int64_t now = now_ms();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, SqlValue>> cols;
    bool kept;
  };
  // Each row after the first changes one column of the default row, and that change alone must
  // keep it out of the samples.
  const Row rows[] = {
      {"good", {}, true},
      {"null stop reason", {{"stop_reason", SqlValue::Null()}}, false},
      {"error message", {{"error_message", SqlValue::Text("boom")}}, false},
      {"aborted", {{"stop_reason", SqlValue::Text("aborted")}}, false},
      {"error", {{"stop_reason", SqlValue::Text("error")}}, false},
      {"no output", {{"output_tokens", SqlValue::Int(0)}}, false},
      {"duration equals ttft", {{"duration", SqlValue::Int(100)}}, false},
      {"no ttft", {{"ttft", SqlValue::Null()}}, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Each row is 1 ms older than the one before, so "good" is the newest at exactly one minute
    // ago.
    message(now - 60'000 - static_cast<std::int64_t>(i), rows[i].cols);
  }
  // Outside seven days but inside "all", so it appears in the second reply only.
  message(now - 8 * kDay, {{"cache_read_tokens", SqlValue::Int(5)}});
  json week = stats_reply("/api/stats/speed?range=7d");
  ASSERT_EQ(week.size(), 1u);
  // genMs is the time after the first token, 1000 - 100 = 900, which is why a duration equal to
  // ttft gives no usable sample.
  EXPECT_EQ(reply_text(week[0]), R"({"at":)" + std::to_string(now - 60'000) +
                                     R"(,"ctxTokens":10,"genMs":900,"model":"m1","output":20,)"
                                     R"("provider":"p1"})");
  json all = stats_reply("/api/stats/speed?range=all");
  ASSERT_EQ(all.size(), 2u);
  // Cached tokens count as context: 10 + 5 = 15. The older sample comes second, as the list runs
  // from newest to oldest.
  EXPECT_EQ(all[1]["ctxTokens"], 15);

  // Only the newest 5000.
  exec_sql(db_.get(), "BEGIN");
  // One transaction around the inserts spares a commit for each of the 5001 rows.
  for (int i = 0; i < 5001; ++i) message(kJan1 + i);
  exec_sql(db_.get(), "COMMIT");
  json capped = stats_reply("/api/stats/speed?range=all");
  ASSERT_EQ(capped.size(), 5000u);
  EXPECT_EQ(capped[0]["at"], now - 60'000);
  // The two earlier samples take two of the 5000 places, leaving 4998 for these rows. The oldest
  // kept is therefore number 5001 - 4998 = 3; numbers 0 to 2 fall out.
  EXPECT_EQ(capped[4999]["at"], kJan1 + 5001 - 4998);
}

TEST_F(StatsDashboardDb, CostsFoldersAndModels) {
  message(kJan1 + 1'000, {{"cost_total", SqlValue::Real(0.5)}, {"folder", SqlValue::Text("/a")}});
  // Same day and model as the row above but another provider, with no folder and no time to the
  // first token.
  message(kJan1 + 2'000, {{"provider", SqlValue::Text("p2")},
                          {"folder", SqlValue::Null()},
                          {"ttft", SqlValue::Null()}});
  message(kJan1 + kDay + 5,
          {{"model", SqlValue::Null()}, {"provider", SqlValue::Text("xai-oauth")}});
  // Three rows on the second day with the default model and provider. With the first row they make
  // the 4 requests expected for m1 under p1.
  for (int i = 0; i < 3; ++i) message(kJan1 + kDay + 10 + i, {{"folder", SqlValue::Text("/b")}});
  rebuild_rollups(db_.get());

  json costs = stats_reply("/api/stats/costs?range=all")["costSeries"];
  // One point for each day, model and provider: m1 under p1 and p2 on the first day, the row
  // without a model and m1 under p1 on the second.
  ASSERT_EQ(costs.size(), 4u);
  EXPECT_EQ(costs[0]["timestamp"], kJan1);
  EXPECT_EQ(costs[1]["timestamp"], kJan1);  // the same model under two providers
  EXPECT_EQ(costs[2]["timestamp"], kJan1 + kDay);
  json unpriced_day;
  // Found by its null model, because the order of points within one day is not pinned.
  for (const auto& c : costs) {
    if (c["model"].is_null()) unpriced_day = c;
  }
  // The timestamp is the start of the second day, 1704067200000 + 86400000, so the row's offset of
  // 5 ms is rounded away.
  EXPECT_EQ(reply_text(unpriced_day),
            R"({"cost":0,"costCacheRead":0,"costCacheWrite":0,"costInput":0,"costOutput":0,)"
            R"("model":null,"provider":"xai-oauth","requests":1,"timestamp":1704153600000,)"
            R"("unpricedRequests":1})");

  json folders = stats_reply("/api/stats/folders?range=all");
  ASSERT_EQ(folders.size(), 4u);  // /a, NULL, /w, /b
  EXPECT_EQ(folders[0]["folder"], "/b");
  EXPECT_EQ(folders[0]["totalRequests"], 3);
  EXPECT_EQ(folders[0]["avgTtft"], 100);
  bool null_folder = false;
  // The only request without a folder also has no ttft, so its average must stay null rather than
  // become 0. Both facts are tested on the same entry.
  for (const auto& f : folders) null_folder |= f["folder"].is_null() && f["avgTtft"].is_null();
  EXPECT_TRUE(null_folder);

  json models = stats_reply("/api/stats/model-dashboard?range=all");
  // Model and provider together make an entry, so m1 appears twice next to the row without a
  // model.
  ASSERT_EQ(models["byModel"].size(), 3u);
  EXPECT_EQ(models["byModel"][0]["model"], "m1");
  EXPECT_EQ(models["byModel"][0]["provider"], "p1");
  EXPECT_EQ(models["byModel"][0]["totalRequests"], 4);
  EXPECT_EQ(models["byModel"][0]["totalCost"], 0.5);
  ASSERT_EQ(models["modelSeries"].size(), 4u);
  for (const auto& point : models["modelPerformanceSeries"]) {
    if (point["provider"] == "p2") {
      // A missing ttft removes only that average; the speed, 20 tokens over one second, is still
      // given.
      EXPECT_EQ(point["avgTtft"], nullptr);
      EXPECT_EQ(point["avgTokensPerSecond"], 20);
    }
  }
}

// A generated tree with dirty hours: every dashboard answers for every range,
// and the figures of the different views add up to the same totals.
TEST(StatsDashboards, GeneratedTreeAgreesAcrossViews) {
  TempTree tmp;
  StatsFixtureOptions o;
  o.requests = 240;
  o.sessions = 10;
  o.span_days = 40;
  o.late_requests = 8;
  auto fx = make_stats_fixture(tmp.path(), o);
  ScopedStatsEnv env(fx);
  // Adds up one figure over an array of objects; an object without the key adds 0.
  auto sum = [](const json& array, const char* key) {
    double s = 0;
    for (const auto& e : array) s += e.value(key, 0.0);
    return s;
  };
  auto db = open_db_readonly(fx.stats_db);
  ASSERT_TRUE(db);
  // Counts straight from the raw table through a separate read-only handle, so the tool figures
  // are checked against something that does not pass through the rollup.
  auto raw_calls = [&](std::int64_t since) {
    auto stmt =
        Statement::prepare(db->get(), "SELECT COUNT(*) FROM tool_calls WHERE timestamp >= ?");
    EXPECT_TRUE(stmt && stmt->bind_all({since}) && stmt->step().value_or(false));
    return static_cast<double>(sqlite3_column_int64(stmt->get(), 0));
  };

  for (const char* range : kRanges) {
    SCOPED_TRACE(range);
    const std::string q = range;
    // Works out the limits of the range with the library's own function. substr(7) drops
    // "?range=", and an empty query passes no value, which selects the default.
    const TimeRange tr =
        time_range_from(q.empty() ? std::nullopt : std::optional(q.substr(7)), now_ms());
    // A range without a lower limit starts at 0, so every request counts.
    const std::int64_t since = tr.since.value_or(0);
    double want = 0;
    // The comparison adds 1 or 0, which counts the generated requests from `since` onward, with
    // that instant included.
    for (const auto& r : fx.requests) want += r.timestamp >= since;

    json overview = stats_reply("/api/stats/overview" + q);
    EXPECT_EQ(overview["overall"]["totalRequests"].get<double>(), want);
    EXPECT_EQ(sum(overview["timeSeries"], "requests"), want);
    EXPECT_EQ(sum(overview["byAgentType"], "totalRequests"), want);
    // Starts below any valid bucket so that the first point passes. The strict comparison then
    // rejects both a wrong order and the same bucket given twice, as could happen if rolled-up and
    // raw parts of one hour were not merged.
    std::int64_t last = -1;
    for (const auto& p : overview["timeSeries"]) {
      const std::int64_t ts = p["timestamp"].get<std::int64_t>();
      // Each point must stand at a multiple of the bucket width for this range.
      EXPECT_EQ(ts % tr.bucket_ms, 0);
      EXPECT_GT(ts, last);
      last = ts;
    }
    EXPECT_EQ(sum(stats_reply("/api/stats/costs" + q)["costSeries"], "requests"), want);
    EXPECT_EQ(sum(stats_reply("/api/stats/folders" + q), "totalRequests"), want);
    json providers = stats_reply("/api/stats/providers" + q);
    // The same requests are grouped by provider, by hour of the day and by bucket; a row lost or
    // counted twice in one grouping breaks its sum.
    EXPECT_EQ(sum(providers["providers"], "totalRequests"), want);
    EXPECT_EQ(sum(providers["hourly"], "requests"), want);
    EXPECT_EQ(sum(providers["series"], "requests"), want);
    json models = stats_reply("/api/stats/model-dashboard" + q);
    EXPECT_EQ(sum(models["byModel"], "totalRequests"), want);
    EXPECT_EQ(sum(models["modelSeries"], "requests"), want);
    EXPECT_EQ(sum(models["modelPerformanceSeries"], "requests"), want);
    json tools = stats_reply("/api/stats/tools" + q);
    // Calls are counted by their own timestamps, not by those of their requests.
    const double calls = raw_calls(since);
    EXPECT_EQ(sum(tools["byTool"], "calls"), calls);
    EXPECT_EQ(sum(tools["byToolModel"], "calls"), calls);
    EXPECT_EQ(sum(tools["series"], "calls"), calls);
    json speed = stats_reply("/api/stats/speed" + q);
    ASSERT_TRUE(speed.is_array());
    // Speed leaves out requests without a usable sample, so its size cannot be compared with the
    // total. Only the lower limit and a positive generation time are checked.
    for (const auto& s : speed) {
      EXPECT_GE(s["at"].get<std::int64_t>(), since);
      EXPECT_GT(s["genMs"].get<double>(), 0);
    }
  }
}
