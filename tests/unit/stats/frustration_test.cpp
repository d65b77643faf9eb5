// Frustration statistics: verdicts over heuristics, the per-model merge and
// order, the time bound and the fixed job object.
#include <gtest/gtest.h>

#include "src/stats/frustration.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

constexpr const char* kJob =
    R"({"concurrency":0,"cost":0,"done":0,"error":null,"failed":0,"finishedAt":null,)"
    R"("judge":null,"startedAt":null,"state":"idle","total":0})";

class StatsFrustration : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tmp_.path() / "config";
    fs::create_directories(config_);
    auto db = open_writable(config_ / "stats.db");
    create_stats_schema(db.get());
    env_ = std::make_unique<ScopedStatsEnv>(config_, tmp_.path() / "agent");
  }

  struct Message {
    std::int64_t ts;
    std::optional<std::string> model, provider, prose;
    std::string hash;
    int yelling = 0, profanity = 0, anguish = 0, negation = 0, repetition = 0, blame = 0;
  };
  void add(const Message& m) {
    auto db = open_writable(config_ / "stats.db");
    auto text = [](const std::optional<std::string>& s) {
      return s ? SqlValue::Text(*s) : SqlValue::Null();
    };
    insert_row(db.get(), "user_messages",
               {{"timestamp", SqlValue::Int(m.ts)},
                {"model", text(m.model)},
                {"provider", text(m.provider)},
                {"prose", text(m.prose)},
                {"prose_hash", SqlValue::Text(m.hash)},
                {"yelling", SqlValue::Int(m.yelling)},
                {"profanity", SqlValue::Int(m.profanity)},
                {"anguish", SqlValue::Int(m.anguish)},
                {"negation", SqlValue::Int(m.negation)},
                {"repetition", SqlValue::Int(m.repetition)},
                {"blame", SqlValue::Int(m.blame)}});
  }
  void verdict(const std::string& hash, SqlValue annoyed, double angry, const std::string& target) {
    auto db = open_writable(config_ / "stats.db");
    insert_row(db.get(), "frustration_verdicts",
               {{"prose_hash", SqlValue::Text(hash)},
                {"p_annoyed", std::move(annoyed)},
                {"p_angry", SqlValue::Real(angry)},
                {"target", SqlValue::Text(target)}});
  }

  // The messages of the table cases: two models, one of them through two
  // providers, and messages that count nowhere or only overall.
  void add_cases() {
    // claude: a low verdict beats loud heuristics; verdicts aimed elsewhere
    // or without a probability; a message with anguish only.
    add({500, "claude", "anthropic", "stop it", "h1", 3, 0, 0, 0, 0, 2});
    verdict("h1", SqlValue::Real(0.4), 0.9, "assistant");
    add({100, "claude", "anthropic", "the tool broke", "h5"});
    verdict("h5", SqlValue::Real(0.9), 0.9, "tool");
    add({600, "claude", "anthropic", "hmm", "h6"});
    verdict("h6", SqlValue::Null(), 0.9, "assistant");
    add({700, "claude", "anthropic", "ugh", "h7", 0, 0, 1});
    // gpt through two providers: heuristics alone, and an angry verdict.
    add({300, "gpt", "openai", "you did it wrong", "h2", 0, 0, 0, 0, 0, 1});
    add({400, "gpt", "openai", "you did it wrong, damn", "h3", 0, 1, 0, 0, 0, 1});
    add({250, "gpt", "azure", "again?!", "h4"});
    verdict("h4", SqlValue::Real(0.6), 0.5, "assistant");
    // Counted nowhere (empty or no text), and overall only (no model).
    add({800, "gpt", "openai", "", "h8", 9, 9, 9, 9, 9, 9});
    add({800, "gpt", "openai", std::nullopt, "h9", 9, 9, 9, 9, 9, 9});
    add({900, std::nullopt, "openai", "no model", "h10", 0, 0, 0, 0, 0, 1});
  }

  json run(std::optional<std::int64_t> since) {
    auto db = open_db_readonly(config_ / "stats.db");
    EXPECT_TRUE(db);
    auto r = stats_frustration(db->get(), since);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  TempTree tmp_;
  fs::path config_;
  std::unique_ptr<ScopedStatsEnv> env_;
};

}  // namespace

TEST_F(StatsFrustration, EmptyReply) {
  auto r = stats_get("/api/stats/frustration?range=all");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::string(R"({"byModel":[],"job":)") + kJob +
                    R"(,"judgeAvailable":false,"overall":{"angry":0,"annoyed":0,)"
                    R"("atAssistant":0,"judged":0,"messages":0}})");
}

TEST_F(StatsFrustration, VerdictsHeuristicsAndModels) {
  add_cases();
  auto r = stats_get("/api/stats/frustration?range=all");
  ASSERT_TRUE(r) << r.error().message;
  const json reply = json::parse(*r);
  EXPECT_EQ(reply["overall"], json::parse(R"({"messages":8,"judged":4,"annoyed":6,)"
                                          R"("atAssistant":4,"angry":2})"));
  ASSERT_EQ(reply["byModel"].size(), 2u);
  EXPECT_EQ(reply_text(reply["byModel"][0]),
            R"({"angry":0,"annoyed":2,"atAssistant":0,"family":null,"firstSeen":100,"judged":3,)"
            R"("key":"claude","label":"claude","messages":4,"modelClass":"unknown",)"
            R"("models":["claude"],"revision":null})");
  // One model through two providers: summed, first seen at the earlier row.
  EXPECT_EQ(reply_text(reply["byModel"][1]),
            R"({"angry":2,"annoyed":3,"atAssistant":3,"family":null,"firstSeen":250,"judged":1,)"
            R"("key":"gpt","label":"gpt","messages":3,"modelClass":"unknown",)"
            R"("models":["gpt"],"revision":null})");
  EXPECT_EQ(reply_text(reply["job"]), kJob);
  EXPECT_EQ(reply["judgeAvailable"], false);
}

TEST_F(StatsFrustration, TimeBound) {
  add_cases();
  const json all = run(std::nullopt);
  // Zero and negative bounds add no clause.
  EXPECT_EQ(run(0), all);
  EXPECT_EQ(run(-5), all);
  const json late = run(260);
  EXPECT_EQ(late["overall"]["messages"], 6);  // h1, h6, h7, h2, h3, h10
  ASSERT_EQ(late["byModel"].size(), 2u);
  // gpt now starts at 300, before claude's 500.
  EXPECT_EQ(late["byModel"][0]["key"], "gpt");
  EXPECT_EQ(late["byModel"][0]["firstSeen"], 300);
  EXPECT_EQ(late["byModel"][1]["firstSeen"], 500);
}

TEST_F(StatsFrustration, EqualFirstSeenKeepsRowOrder) {
  add({1000, "b-model", "p", "x", "a"});
  add({1000, "a-model", "p", "y", "b"});
  const json reply = run(std::nullopt);
  ASSERT_EQ(reply["byModel"].size(), 2u);
  // The grouped statement returns a-model first; the stable sort keeps it.
  EXPECT_EQ(reply["byModel"][0]["key"], "a-model");
  EXPECT_EQ(reply["byModel"][1]["key"], "b-model");
}

TEST_F(StatsFrustration, MissingTableFails) {
  {
    auto db = open_writable(config_ / "stats.db");
    exec_sql(db.get(), "DROP TABLE frustration_verdicts");
  }
  auto r = stats_get("/api/stats/frustration");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("HTTP 500: ")) << r.error().message;
}
