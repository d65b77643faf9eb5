// The session table and a session's trace tell the same session alike over
// the generated statistics tree the window's own test shows: the same tool
// calls, the same title, and the same requests and cost but for the
// compactions, which the table counts as model requests and the trace, which
// follows the conversation's replies, does not.
#include <gtest/gtest.h>

#include <map>

#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun_test;
using nlohmann::json;

TEST(StatsTableAndTrace, EverySessionAgrees) {
  TempTree tree;
  StatsFixtureOptions options;
  options.requests = 600;
  options.sessions = 12;
  options.span_days = 60;
  const StatsFixture fx = make_stats_fixture(tree.path(), options);
  ScopedStatsEnv env(fx);

  // Per session file: its compactions and their cost, and whether a row of
  // it carries one of the odd values (a lost file, a cost the row no longer
  // holds), which part the table from the trace by construction.
  struct Rows {
    int compactions = 0;
    double compaction_cost = 0;
    bool odd = false;
  };
  std::map<std::string, Rows> rows;
  bool lost_file = false;
  for (const auto& r : fx.requests) {
    if (r.odd == "no-file") lost_file = true;
    Rows& of = rows[r.session_file];
    if (r.entry_type == "model_usage") {
      ++of.compactions;
      of.compaction_cost += r.cost_total;
    }
    if (!r.odd.empty()) of.odd = true;
  }
  EXPECT_TRUE(lost_file);

  std::map<std::string, const FixtureSession*> by_file;
  for (const auto& s : fx.sessions) by_file[s.file] = &s;
  const json table = stats_reply("/api/sessions?limit=100");
  int compared = 0, titled = 0;
  for (const auto& row : table) {
    const std::string file = row["file"];
    auto known = by_file.find(file);
    if (known == by_file.end() || known->second->gzip) continue;
    SCOPED_TRACE(file);
    const FixtureSession& session = *known->second;
    if (session.title) {
      EXPECT_EQ(row["title"], *session.title);
      ++titled;
    } else {
      EXPECT_TRUE(row["title"].is_null());
    }
    const Rows& of = rows[file];
    if (of.odd) continue;
    const json summary = stats_reply("/api/session/trace?file=" + query_encoded(file))["summary"];
    EXPECT_EQ(row["toolCalls"], summary["toolCalls"]);
    EXPECT_EQ(row["requests"].get<int>(), summary["requests"].get<int>() + of.compactions);
    EXPECT_NEAR(row["costTotal"].get<double>(),
                summary["costTotal"].get<double>() + of.compaction_cost, 1e-9);
    ++compared;
  }
  EXPECT_GE(compared, 3);
  EXPECT_GE(titled, 7);
}
