// Provider usage windows: grouping into windows and accounts, the series
// reduction, the insights, the collated order and the reply over agent.db.
#include <gtest/gtest.h>

#include <cmath>

#include "src/stats/provider_windows.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// The defaults describe one window of one provider, whose key comes out as "x:5h", so a test names
// just the values it varies. Passing nullopt as fraction makes a row that reports no usage figure.
UsageRow sample(double t, std::string account, std::optional<double> fraction,
                std::string provider = "p1", std::string limit_id = "x:primary",
                std::optional<std::string> window_label = "5h") {
  UsageRow r;
  r.recorded_at = t;
  r.provider = std::move(provider);
  r.account_key = std::move(account);
  r.limit_id = std::move(limit_id);
  r.label = "Pro plan";
  r.window_label = std::move(window_label);
  r.used_fraction = fraction;
  return r;
}

// The map goes from provider name to token total and feeds the estimate checked in
// EstimatedTokensPerWindow; tests that leave it out do not look at that estimate.
ProviderWindows run(std::vector<UsageRow> rows, std::map<std::string, double> tokens = {}) {
  return stats_provider_windows(std::move(rows), tokens);
}

// A statistics tree made by hand: config/stats.db and agent/agent.db.
class ProviderWindowsTree : public ::testing::Test {
 protected:
  // Stores a single p1 request of 1,000,000 tokens (600,000 in, 400,000 out), the total behind the
  // estimate in ReplyOverBothDatabases. No agent.db is made here, so a test starts without usage
  // data until it calls add_usage.
  void SetUp() override {
    config_ = tmp_.path() / "config";
    agent_ = tmp_.path() / "agent";
    fs::create_directories(config_);
    fs::create_directories(agent_);
    auto db = open_writable(config_ / "stats.db");
    create_stats_schema(db.get());
    insert_row(db.get(), "messages",
               {{"timestamp", SqlValue::Int(1'000'000)},
                {"provider", SqlValue::Text("p1")},
                {"model", SqlValue::Text("m1")},
                {"input_tokens", SqlValue::Int(600'000)},
                {"output_tokens", SqlValue::Int(400'000)},
                {"cache_read_tokens", SqlValue::Int(0)},
                {"cache_write_tokens", SqlValue::Int(0)},
                {"total_tokens", SqlValue::Int(1'000'000)}});
    // Has to follow the insert: the rollups are built from the messages present at this moment.
    rebuild_rollups(db.get());
    env_ = std::make_unique<ScopedStatsEnv>(config_, agent_);
  }

  // Creates the table on first use and appends after that. The columns other than id have no
  // declared type, so SQLite keeps each value in the storage class it is given.
  void add_usage(const std::vector<UsageRow>& rows) {
    auto db = open_writable(agent_ / "agent.db");
    exec_sql(db.get(),
             "CREATE TABLE IF NOT EXISTS usage_history (id INTEGER PRIMARY KEY, recorded_at, "
             "provider, account_key, email, account_id, limit_id, label, window_label, "
             "used_fraction, status)");
    // An absent optional becomes NULL, whereas an empty string stays an empty text; AccountLabels
    // shows that the two differ.
    auto opt = [](const std::optional<std::string>& s) {
      return s ? SqlValue::Text(*s) : SqlValue::Null();
    };
    for (const UsageRow& r : rows) {
      insert_row(
          db.get(), "usage_history",
          {{"recorded_at", SqlValue::Int(static_cast<std::int64_t>(r.recorded_at))},
           {"provider", SqlValue::Text(r.provider)},
           {"account_key", SqlValue::Text(r.account_key)},
           {"email", opt(r.email)},
           {"account_id", opt(r.account_id)},
           {"limit_id", SqlValue::Text(r.limit_id)},
           {"label", SqlValue::Text(r.label)},
           {"window_label", opt(r.window_label)},
           {"used_fraction", r.used_fraction ? SqlValue::Real(*r.used_fraction) : SqlValue::Null()},
           {"status", opt(r.status)}});
    }
  }

  // Returns the body or the error message as plain text, so a test can compare either one
  // directly.
  std::string get(const std::string& path) {
    auto r = stats_get(path);
    return r ? *r : r.error().message;
  }

  TempTree tmp_;
  fs::path config_, agent_;
  // Declared after tmp_, so it is destroyed first, while the tree still exists.
  std::unique_ptr<ScopedStatsEnv> env_;
};

constexpr const char* kEmptyReply = R"({"usageSeries":[],"windowInsights":[]})";

}  // namespace

// A ":primary" or ":secondary" ending gives way to the window label when that is present and not
// empty: "x:primary" with "5h" becomes "x:5h". Another ending such as ":tertiary" stays. The shown
// label gets " · 5h" appended unless it already contains the window label, ignoring case, as
// "Weekly limit" does for "weekly".
TEST(StatsProviderWindows, WindowKeysAndLabels) {
  struct Case {
    const char* limit_id;
    std::optional<std::string> window_label;
    const char* label;
    const char* key;
    const char* shown;
  } cases[] = {
      {"x:primary", "5h", "Pro plan", "x:5h", "Pro plan · 5h"},
      {"x:primary", std::nullopt, "Pro plan", "x:primary", "Pro plan"},
      {"x:primary", "", "Pro plan", "x:primary", "Pro plan"},
      {":secondary", "7d", "Pro plan", ":7d", "Pro plan · 7d"},
      {"x:tertiary", "5h", "Pro plan", "x:tertiary", "Pro plan · 5h"},
      {"x:secondary", "weekly", "Weekly limit", "x:weekly", "Weekly limit"},
      {"x:primary", "5h", "", "x:5h", " · 5h"},
      {"x:primary", "ÉTÉ", "Limite d'été", "x:ÉTÉ", "Limite d'été"},  // Unicode lower-casing
  };
  for (const auto& c : cases) {
    UsageRow r = sample(0, "k", 0.5, "p1", c.limit_id, c.window_label);
    r.label = c.label;
    auto out = run({r});
    ASSERT_EQ(out.window_insights.size(), 1u);
    EXPECT_EQ(out.window_insights[0]["windowKey"], c.key) << c.limit_id;
    EXPECT_EQ(out.window_insights[0]["windowLabel"], c.shown) << c.limit_id;
  }
  // The window's latest row names it.
  UsageRow first = sample(0, "k", 0.1), second = sample(1, "k", 0.2);
  second.label = "Max plan";
  auto out = run({first, second});
  ASSERT_EQ(out.window_insights.size(), 1u);
  EXPECT_EQ(out.window_insights[0]["windowLabel"], "Max plan · 5h");
}

// Feeds growing prefixes of the same four rows and checks the label after each. The third row has
// neither email nor account id, so the earlier email stays; the fourth has an empty email, which
// still beats "id-9" and leaves an empty label. The account key never changes.
TEST(StatsProviderWindows, AccountLabels) {
  std::vector<UsageRow> rows(4, sample(0, "acct", 0.1));
  rows[1].email = "ana@example.com";  // relabels
  rows[3].email = "";                 // present though empty: relabels
  rows[3].account_id = "id-9";        // (email wins when present)
  const char* expected[] = {"acct", "ana@example.com", "ana@example.com", ""};
  for (size_t n = 1; n <= rows.size(); ++n) {
    auto out = run(std::vector<UsageRow>(rows.begin(), rows.begin() + n));
    ASSERT_EQ(out.usage_series.size(), 1u);
    EXPECT_EQ(out.usage_series[0]["accountLabel"], expected[n - 1]) << n << " rows";
    EXPECT_EQ(out.usage_series[0]["accountKey"], "acct");
  }
  // A first row with only an account id is labelled by it.
  UsageRow r = sample(0, "acct", 0.1);
  r.account_id = "id-1";
  EXPECT_EQ(run({r}).usage_series[0]["accountLabel"], "id-1");
}

TEST(StatsProviderWindows, ConsumedCyclesAndExhaustion) {
  struct Case {
    std::vector<std::optional<double>> fractions;
    // May be shorter than fractions; rows past its end keep no status. Consecutive "exhausted"
    // rows are one event, so exhausted, exhausted, ok, exhausted gives 2.
    std::vector<std::optional<std::string>> statuses;
    double consumed;
    int cycles;
    int exhausted;
  } cases[] = {
      {{0.25, 0.5, 0.125, 0.375}, {}, 0.5, 1, 0},
      {{0.5, 0.46}, {}, 0, 0, 0},  // a small fall is neither use nor reset
      {{0.5, 0.4}, {}, 0, 1, 0},
      {{0.3, std::nullopt, 0.5}, {}, 0.2, 0, 0},  // a row without fraction keeps prev
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"exhausted", "exhausted", "ok", "exhausted"},
       0,
       0,
       2},
      {{0.999, 0.2, 0.9989}, {}, 0.7989, 1, 1},
  };
  for (const auto& c : cases) {
    std::vector<UsageRow> rows;
    for (size_t i = 0; i < c.fractions.size(); ++i) {
      rows.push_back(sample(static_cast<double>(i) * 1000, "a", c.fractions[i]));
      if (i < c.statuses.size()) rows.back().status = c.statuses[i];
    }
    auto out = run(rows);
    const json& insight = out.window_insights.at(0);
    // The expected value is a sum of binary fractions such as 0.5 - 0.3, hence a tolerance instead
    // of equality.
    EXPECT_NEAR(insight["fractionConsumed"].get<double>(), c.consumed, 1e-12);
    EXPECT_EQ(insight["cycles"], c.cycles);
    EXPECT_EQ(insight["exhaustedEvents"], c.exhausted);
  }
  // The two samples sit on either side of the limit: 0.999 already counts as exhausted, 0.9989
  // does not yet.
  auto out = run({sample(0, "a", 0.999), sample(1, "a", 0.9989)});
  EXPECT_EQ(out.usage_series[0]["points"][0]["exhausted"], true);
  EXPECT_EQ(out.usage_series[0]["points"][1]["exhausted"], false);
}

// A series of 400 samples passes through untouched, while the longer one of 801 is thinned to one
// sample per bucket.
TEST(StatsProviderWindows, SeriesReduction) {
  std::vector<UsageRow> rows;
  for (int i = 0; i < 400; ++i) rows.push_back(sample(i * 500.0, "a", 0.1));
  EXPECT_EQ(run(rows).usage_series[0]["points"].size(), 400u);

  // 801 samples every 500 ms: buckets of 1000 ms, each keeps its higher
  // sample (the later on a tie); the last bucket holds one sample.
  rows.clear();
  // Runs 0, 0.1 up to 0.6 and then starts again at 0, so most neighbours rise and every seventh
  // step falls.
  auto fraction = [](int i) { return (i % 7) / 10.0; };
  for (int i = 0; i < 801; ++i) rows.push_back(sample(i * 500.0, "a", fraction(i)));
  const json points = run(rows).usage_series[0]["points"];
  ASSERT_EQ(points.size(), 401u);
  // Bucket k covers samples 2k and 2k+1. Bucket 0 holds 0 and 0.1 and keeps sample 1, at 500 ms;
  // bucket 3 holds 0.6 and 0 and keeps sample 6, at 3000 ms. Bucket 400 has sample 800 alone,
  // which is why the second sample is looked at only for k < 400.
  for (int k = 0; k < 401; ++k) {
    int pick = 2 * k;
    if (k < 400 && fraction(2 * k + 1) >= fraction(2 * k)) pick = 2 * k + 1;
    EXPECT_EQ(points[k]["timestamp"], pick * 500) << "bucket " << k;
    EXPECT_DOUBLE_EQ(points[k]["usedFraction"].get<double>(), fraction(pick));
  }
  // The insights still see every sample: 0 → 0.6 six steps of 0.1, 114 times.
  auto insight = run(rows).window_insights[0];
  // The falls from 0.6 to 0 happen at samples 7, 14 and so on up to 798, which is 7 × 114.
  // Counting on the thinned points instead would lose samples.
  EXPECT_EQ(insight["cycles"], 114);
}

// The peak adds up the latest fraction of each account. At 2000 ms that is 0.6 for A plus 0.5 for
// B, or 1.1; at 3000 ms A drops to 0.1 and the sum to 0.6. A peak of 1.1 takes 2 whole accounts.
// Without a fraction the peak is 0, yet one account is still the minimum.
TEST(StatsProviderWindows, PeakAndIdealAccounts) {
  auto out = run({sample(1000, "A", 0.6), sample(2000, "B", 0.5), sample(3000, "A", 0.1)});
  const json& insight = out.window_insights.at(0);
  EXPECT_DOUBLE_EQ(insight["peakConcurrentFraction"].get<double>(), 1.1);
  EXPECT_EQ(insight["idealAccounts"], 2);
  EXPECT_EQ(insight["accounts"], 2);

  out = run({sample(1000, "A", std::nullopt)});
  EXPECT_EQ(out.window_insights[0]["peakConcurrentFraction"], 0);
  EXPECT_EQ(out.window_insights[0]["idealAccounts"], 1);
}

// The estimate is the provider's tokens divided by the fraction consumed: 1,000,000 / 0.25 gives
// 4,000,000, and 1,000,001 / 0.3 gives 3,333,336.67, rounded to 3,333,337. It is null when just
// 0.05 was consumed or when the tokens belong to another provider.
TEST(StatsProviderWindows, EstimatedTokensPerWindow) {
  struct Case {
    double end_fraction;  // consumed from 0
    std::map<std::string, double> tokens;
    json expected;
  } cases[] = {
      {0.25, {{"p1", 1'000'000}}, 4'000'000},
      {0.05, {{"p1", 1'000'000}}, nullptr},
      {0.25, {{"p2", 1'000'000}}, nullptr},
      {0.3, {{"p1", 1'000'001}}, 3'333'337},  // rounded to the nearest integer
  };
  for (const auto& c : cases) {
    // Starting from 0.0 makes the consumed fraction equal to end_fraction.
    auto out = run({sample(0, "a", 0.0), sample(1, "a", c.end_fraction)}, c.tokens);
    EXPECT_EQ(out.window_insights[0]["estTokensPerWindow"], c.expected) << c.end_fraction;
  }
}

// Compares the text, because parsed JSON numbers compare equal as 1 and 1.0 and would hide the
// difference.
TEST(StatsProviderWindows, WholeNumbersAsIntegers) {
  auto out = run({sample(0, "a", 1.0), sample(1500.5, "a", 0.25)});
  EXPECT_EQ(reply_text(out.usage_series[0]["points"]),
            R"([{"exhausted":true,"timestamp":0,"usedFraction":1},)"
            R"({"exhausted":false,"timestamp":1500.5,"usedFraction":0.25}])");
}

// Providers compare by letter first, and case merely breaks ties with lower case ahead. Byte order
// would instead put "Alpha" before "alpha".
TEST(StatsProviderWindows, CollatedOrder) {
  auto out = run(
      {sample(0, "a", 0.1, "beta"), sample(0, "a", 0.1, "Alpha"), sample(0, "a", 0.1, "alpha")});
  ASSERT_EQ(out.usage_series.size(), 3u);
  EXPECT_EQ(out.usage_series[0]["provider"], "alpha");
  EXPECT_EQ(out.usage_series[1]["provider"], "Alpha");
  EXPECT_EQ(out.usage_series[2]["provider"], "beta");

  // Within a provider: by window key, then account label ("10" before "9").
  std::vector<UsageRow> rows = {sample(0, "9", 0.1, "p", "y:primary"),
                                sample(0, "9", 0.1, "p", "x:primary"),
                                sample(0, "10", 0.1, "p", "x:primary")};
  out = run(rows);
  EXPECT_EQ(out.usage_series[0]["windowKey"], "x:5h");
  EXPECT_EQ(out.usage_series[0]["accountLabel"], "10");
  EXPECT_EQ(out.usage_series[1]["accountLabel"], "9");
  EXPECT_EQ(out.usage_series[2]["windowKey"], "y:5h");

  // Insights of one provider: most consumed first.
  out = run({sample(0, "a", 0.0, "p", "small:primary"), sample(1, "a", 0.2, "p", "small:primary"),
             sample(0, "a", 0.0, "p", "big:primary"), sample(1, "a", 0.7, "p", "big:primary"),
             sample(0, "a", 0.0, "Émile", "z:primary"), sample(0, "a", 0.0, "Zoe", "z:primary")});
  ASSERT_EQ(out.window_insights.size(), 4u);
  // Consumption decides within a provider: 0.7 for "big" comes ahead of 0.2 for "small".
  EXPECT_EQ(out.window_insights[0]["windowKey"], "big:5h");
  EXPECT_EQ(out.window_insights[1]["windowKey"], "small:5h");
  // Provider "p" precedes "Zoe" since case is ignored, although "Z" has the smaller byte value;
  // "É" comes after "Z".
  EXPECT_EQ(out.window_insights[2]["provider"], "Zoe");
  EXPECT_EQ(out.window_insights[3]["provider"], "Émile");
}

// The result is the start of the hour holding the bound, so 123,456 ms into hour 7 goes back to
// hour 7. The negative case matters because C++ integer division truncates toward zero and would
// give 0 for -1.
TEST(StatsProviderWindows, HourFloorOfTheBound) {
  EXPECT_EQ(usage_hour_floor(std::nullopt), 0);
  EXPECT_EQ(usage_hour_floor(7 * 3'600'000 + 123'456), 7 * 3'600'000);
  EXPECT_EQ(usage_hour_floor(7 * 3'600'000), 7 * 3'600'000);
  EXPECT_EQ(usage_hour_floor(-1), -3'600'000);  // toward minus infinity
}

// Covers two stages: no agent.db at all, then a database that lacks usage_history. Neither is an
// error.
TEST_F(ProviderWindowsTree, MissingAgentDataGivesEmptyLists) {
  EXPECT_EQ(get("/api/stats/provider-windows?provider=p1"), kEmptyReply);
  // A database without the table.
  {
    // The inner scope destroys the writing handle before the request reads the file.
    auto db = open_writable(agent_ / "agent.db");
    exec_sql(db.get(), "CREATE TABLE model_perf (model_key TEXT)");
  }
  EXPECT_EQ(get("/api/stats/provider-windows?provider=p1&range=all"), kEmptyReply);
}

// If the row at -1 were read, p1 would have three points and a fall from 0.9 to 0. With it left
// out, p1 consumes 0.25 and its 1,000,000 tokens give an estimate of 4,000,000. The provider
// parameter limits the series but not the insights, so p2 appears there, with no tokens to
// estimate from.
TEST_F(ProviderWindowsTree, ReplyOverBothDatabases) {
  add_usage({sample(-1, "a", 0.9), sample(0, "a", 0.0), sample(1000, "a", 0.25),
             sample(2000, "b", 0.5, "p2")});
  const json reply = json::parse(get("/api/stats/provider-windows?provider=p1&range=all"));
  // The row before the bound 0 is not read; p1's tokens over a quarter window.
  ASSERT_EQ(reply["usageSeries"].size(), 1u);
  EXPECT_EQ(reply["usageSeries"][0]["points"].size(), 2u);
  EXPECT_EQ(reply["usageSeries"][0]["provider"], "p1");
  ASSERT_EQ(reply["windowInsights"].size(), 2u);
  EXPECT_EQ(reply["windowInsights"][0]["provider"], "p1");
  EXPECT_EQ(reply["windowInsights"][0]["estTokensPerWindow"], 4'000'000);
  EXPECT_EQ(reply["windowInsights"][1]["provider"], "p2");
  EXPECT_EQ(reply["windowInsights"][1]["estTokensPerWindow"], nullptr);

  // The series needs the exact provider name.
  for (const char* query : {"", "?provider=", "?provider=P1"}) {
    // An empty query needs "?" before range, the others "&". A missing, empty or wrongly cased
    // provider leaves the series empty and the insights as they were.
    const json other = json::parse(get(std::string("/api/stats/provider-windows") + query +
                                       (*query ? "&" : "?") + "range=all"));
    EXPECT_EQ(other["usageSeries"], json::array()) << query;
    EXPECT_EQ(other["windowInsights"], reply["windowInsights"]);
  }
}

// Usage rows exist, so a reply without token totals would be possible; the test requires an error
// instead of such a partial answer.
TEST_F(ProviderWindowsTree, RollupFailureFailsTheRequest) {
  add_usage({sample(0, "a", 0.5)});
  {
    auto db = open_writable(config_ / "stats.db");
    exec_sql(db.get(), "DROP TABLE message_rollup");
  }
  EXPECT_TRUE(get("/api/stats/provider-windows?range=all").starts_with("HTTP 500: "));
}
