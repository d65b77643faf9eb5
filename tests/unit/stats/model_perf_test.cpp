// model_perf_list: the agent's per-model counters as stored, in declared key
// order, and the failures that must not give a partial list.
#include <gtest/gtest.h>

#include <fstream>

#include "src/stats/model_perf.hpp"
#include "support/stats_fixture.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats::modelperf;
using namespace kestrun_test;

namespace {

// Each test gets its own temporary tree whose agent directory exists but holds no agent.db until
// db() opens it. ScopedStatsEnv points the statistics code at that tree, so model_perf_list()
// reads what insert() wrote.
class ModelPerf : public ::testing::Test {
 protected:
  // The config directory is named here but not created, so that NoDatabaseOrTable can check that a
  // read leaves it absent.
  void SetUp() override {
    agent_ = tmp_.path() / "agent";
    fs::create_directories(agent_);
    env_ = std::make_unique<ScopedStatsEnv>(tmp_.path() / "config", agent_);
  }
  // Used as a temporary, the handle lasts until the end of the full statement, which is long
  // enough for the exec_sql or insert_row call it is passed to.
  WritableDb db() { return open_writable(agent_ / "agent.db"); }
  void insert(const std::vector<std::pair<std::string, SqlValue>>& row) {
    insert_row(db().get(), "model_perf", row);
  }
  // The order of the pairs matters: WrongStorageClassFailsTheWholeList replaces values by
  // position, from 0 for model_key to 6 for updated_at.
  std::vector<std::pair<std::string, SqlValue>> good_row(std::string key) {
    return {{"model_key", SqlValue::Text(std::move(key))},
            {"samples", SqlValue::Int(3)},
            {"output_tokens", SqlValue::Int(1500)},
            {"gen_ms", SqlValue::Real(30000.5)},
            {"ttft_samples", SqlValue::Int(3)},
            {"ttft_ms", SqlValue::Int(1200)},
            {"updated_at", SqlValue::Int(1'700'000'000'000)}};
  }
  // The command's reply text, or its error.
  std::string reply() {
    // The "error: " prefix keeps a failure apart from a list, so one string comparison covers both
    // outcomes.
    auto items = model_perf_list();
    return items ? model_perf_json_text(*items) : "error: " + items.error().message;
  }

  TempTree tmp_;
  fs::path agent_;
  // Declared last and so destroyed first: the environment is put back before tmp_ goes away.
  std::unique_ptr<ScopedStatsEnv> env_;
};

}  // namespace

TEST_F(ModelPerf, NoDatabaseOrTable) {
  EXPECT_EQ(reply(), "[]");
  db();  // an empty database
  EXPECT_EQ(reply(), "[]");
  EXPECT_FALSE(fs::exists(tmp_.path() / "config"));  // nothing else is created
}

TEST_F(ModelPerf, ItemsAsStoredInDeclaredOrder) {
  // Column types left open so each value keeps the storage class it is given.
  exec_sql(db().get(),
           "CREATE TABLE model_perf (model_key, samples, output_tokens, gen_ms, ttft_samples, "
           "ttft_ms, updated_at)");
  insert(good_row("anthropic/claude"));
  insert({{"model_key", SqlValue::Null()}, {"samples", SqlValue::Int(1)}});  // not listed
  auto second = good_row("openai/gpt-5");
  // A fraction and a very large real replace the integers, to check number formatting: the
  // counters come out as floating point (3 becomes 3.0), while updated_at stays an integer.
  second[1].second = SqlValue::Real(0.1);
  second[2].second = SqlValue::Real(1e21);
  insert(second);
  EXPECT_EQ(reply(),
            R"([{"key":"anthropic/claude","samples":3.0,"outputTokens":1500.0,"genMs":30000.5,)"
            R"("ttftSamples":3.0,"ttftMs":1200.0,"updatedAt":1700000000000},)"
            R"({"key":"openai/gpt-5","samples":0.1,"outputTokens":1e21,"genMs":30000.5,)"
            R"("ttftSamples":3.0,"ttftMs":1200.0,"updatedAt":1700000000000}])");
}

// One value of the wrong kind must turn the whole reply into an error that names the column. An
// integer in a text column, text that looks like a number and text that is not valid UTF-8 all
// count as wrong.
TEST_F(ModelPerf, WrongStorageClassFailsTheWholeList) {
  struct Case {
    // Index into the pairs of good_row.
    size_t column;
    SqlValue value;
    const char* mentions;
  } cases[] = {
      {6, SqlValue::Null(), "updated_at"},
      {6, SqlValue::Real(1.5), "updated_at"},
      {6, SqlValue::Text("1700000000000"), "updated_at"},
      {1, SqlValue::Null(), "samples"},
      {4, SqlValue::Text("3"), "ttft_samples"},
      {0, SqlValue::Int(7), "model_key"},
      {0, SqlValue::Text("bad\xff"), "model_key"},
  };
  for (const auto& c : cases) {
    // Each case needs a new file, because the plain CREATE TABLE below fails if the table is
    // already there.
    fs::remove(agent_ / "agent.db");
    exec_sql(db().get(),
             "CREATE TABLE model_perf (model_key, samples, output_tokens, gen_ms, ttft_samples, "
             "ttft_ms, updated_at)");
    insert(good_row("first"));  // read before the bad row, still dropped
    auto bad = good_row("second");
    bad[c.column].second = c.value;
    insert(bad);
    const std::string text = reply();
    EXPECT_TRUE(text.starts_with("error: HTTP 500: ")) << c.mentions << ": " << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
  }
}

TEST_F(ModelPerf, UnopenableDatabase) {
  // Unlike a missing file, which gives an empty list, a file that exists but is not SQLite must be
  // reported.
  std::ofstream(agent_ / "agent.db") << "not a database at all, just some text...";
  const std::string text = reply();
  EXPECT_TRUE(text.starts_with("error: HTTP 500: ")) << text;
}
