// Token savings: the savings log read with its dedupe and time bound, session
// folders from `messages`, folders mapped to projects, and the project filter.
#include <gtest/gtest.h>

#include <fstream>

#include "src/stats/gain.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// Gives each test its own config folder holding a fresh stats database, with the stats environment
// pointed at it. A test writes its input first, folders() into the database and log() into the
// savings file, then sends a request and checks the reply. The two inputs meet on the session
// string: a log line belongs to a project only through the folders stored under the same session.
class StatsGain : public ::testing::Test {
 protected:
  // The config folder has to exist before the database can be created inside it.
  void SetUp() override {
    config_ = tmp_.path() / "config";
    fs::create_directories(config_);
    fs::create_directories(tmp_.path() / "agent");
    auto db = open_writable(config_ / "stats.db");
    create_stats_schema(db.get());
    env_ = std::make_unique<ScopedStatsEnv>(config_, tmp_.path() / "agent");
  }

  // Adds one `messages` row per folder, all under the same session_file. The session text must
  // equal the "session" field of the log lines it is meant to place. The connection closes on
  // return, before the test sends its request.
  void folders(const std::string& session, const std::vector<std::string>& list) {
    auto db = open_writable(config_ / "stats.db");
    for (const auto& folder : list) {
      insert_row(db.get(), "messages",
                 {{"timestamp", SqlValue::Int(1)},
                  {"session_file", SqlValue::Text(session)},
                  {"folder", SqlValue::Text(folder)}});
    }
  }

  // Truncates, so each call replaces the whole log rather than appending to it. The stream is
  // closed on return, so the lines are on disk before the request reads them.
  void log(const std::vector<std::string>& lines) {
    std::ofstream out(config_ / std::string(kSavingsLogName), std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
  }

  TempTree tmp_;
  fs::path config_;
  // Declared after tmp_ and therefore destroyed first: the environment is released while the
  // folders it points to still exist.
  std::unique_ptr<ScopedStatsEnv> env_;
};

}  // namespace

// An empty optional means the folder belongs to no project, which differs from a folder returned
// unchanged because no marker applied. Normalizing comes into it too: "/home/u/app/.wt/" loses its
// final slash, leaving a marker with no name after it, so the path stays whole.
TEST(StatsGainFolders, FolderProject) {
  struct Case {
    const char* folder;
    std::optional<std::string> project;
  } cases[] = {
      {"/home/u/app/.wt/feature", "/home/u/app"},
      {"/home/u/app-worktrees/fix", "/home/u/app"},
      {"/home/u/app-wt/fix/deep", "/home/u/app"},
      {"/home/u/app/.worktrees/a/.worktrees/b", "/home/u/app/.worktrees/a"},  // last occurrence
      {"/home/u/app.wt/x", "/home/u/app"},
      {"C:\\work\\app\\", "C:/work/app"},
      {"/home/u/app/.wt/", "/home/u/app/.wt"},  // nothing follows the marker
      {"/home/u/app/.wt//x", "/home/u/app/.wt//x"},
      {".wt/x", ".wt/x"},  // a marker at the start does not count
      {"/home/u/app", "/home/u/app"},
      {"", "/"},
      {"/tmp/x", std::nullopt},
      {"/private/var/folders/ab/T/x", std::nullopt},
      {"/var/folders", std::nullopt},
      {"/var/folders/zz", std::nullopt},
      {"/home/u/.brel/wt/abc", std::nullopt},
      {"/home/u/brel-bash-exec", std::nullopt},
      {"/home/u/Tmp/x", "/home/u/Tmp/x"},  // pieces compare case-sensitively
      {"/home/u/var/folders/x", "/home/u/var/folders/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_project(c.folder), c.project) << c.folder;
}

// Every trailing separator goes, but a path made only of slashes keeps one. Containment ends at a
// slash boundary, which is why "application" is not inside "app", and letter case matters.
TEST(StatsGainFolders, NormalizeAndWithin) {
  EXPECT_EQ(normalize_folder("a\\b\\\\"), "a/b");
  EXPECT_EQ(normalize_folder("///"), "/");
  EXPECT_TRUE(folder_is_within("/home/u/app/sub", "/home/u/app/"));
  EXPECT_TRUE(folder_is_within("/home/u/app", "/home/u/app"));
  EXPECT_FALSE(folder_is_within("/home/u/application", "/home/u/app"));
  EXPECT_FALSE(folder_is_within("/home/u/App/x", "/home/u/app"));
}

// An absent log is no error: the reply has zero totals, a null percentage and empty lists.
// Comparing the raw text also pins key order and number format.
TEST_F(StatsGain, MissingLog) {
  const std::string t =
      R"({"hits":0,"originalBytes":0,"outputBytes":0,"reductionPercent":null,"savedBytes":0,"savedTokens":0})";
  auto r = stats_get("/api/stats/gain");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"bySource":{"verivovidov":)" + t + R"(},"overall":)" + t +
                    R"(,"project":null,"projects":[],"timeSeries":[]})");
}

TEST_F(StatsGain, DedupeAndDays) {
  log({
      R"({"ts":0,"session":"s1","toolCallId":"c1","savedTokens":10.5})",
      R"({"ts":5,"session":"s1","toolCallId":"c1","savedTokens":99})",  // same key: ignored
      R"({"ts":-1,"savedTokens":1})",
      R"({"ts":-2,"savedTokens":2})",  // shares the key "undefined:undefined"
      R"({"ts":86400000,"session":"s1","toolCallId":{"a":1},"savedTokens":3})",
      R"({"ts":86400001,"session":"s1","toolCallId":{"b":2},"savedTokens":4})",  // same key
      R"({"session":"s2","toolCallId":7,"savedTokens":"5"})",           // no ts: day 1970-01-01
      R"({"ts":"9","session":"s2","toolCallId":7.0,"savedTokens":6})",  // "7" again
      R"([1,2,3])",
      R"(not json)",
  });
  const json reply = stats_reply("/api/stats/gain?range=all");
  // Four lines count: the first c1, the one at -1, the first object id and the first s2 line. The
  // array and the unparsable line are skipped without failing the request.
  EXPECT_EQ(reply["overall"]["hits"], 4);
  // 10.5 + 1 + 3. The s2 line is a hit, but its savedTokens is the string "5" and adds nothing.
  EXPECT_EQ(reply["overall"]["savedTokens"], 14.5);
  // Four bytes for each token: 14.5 * 4.
  EXPECT_EQ(reply["overall"]["savedBytes"], 58);
  EXPECT_EQ(reply["bySource"]["verivovidov"], reply["overall"]);
  // Days are cut in UTC, so -1 ms falls on 1969-12-31 and 86400000 opens 1970-01-02.
  EXPECT_EQ(reply["timeSeries"],
            json::parse(R"([{"date":"1969-12-31","total":1,"verivovidov":1},)"
                        R"({"date":"1970-01-01","total":10.5,"verivovidov":10.5},)"
                        R"({"date":"1970-01-02","total":3,"verivovidov":3}])"));
  // No folders recorded for s1 / s2: no projects.
  EXPECT_EQ(reply["projects"], json::array());
}

TEST_F(StatsGain, LowerBoundDropsLinesWithoutTime) {
  const std::int64_t now = now_ms();
  log({
      R"({"ts":)" + std::to_string(now - 1000) +
          R"(,"session":"s","toolCallId":"a","savedTokens":2})",
      R"({"session":"s","toolCallId":"b","savedTokens":4})",
      R"({"ts":")" + std::to_string(now) + R"(","session":"s","toolCallId":"c","savedTokens":8})",
      // Out of range: dropped before its key is recorded, so the later line counts.
      R"({"ts":1,"session":"s","toolCallId":"d","savedTokens":16})",
      R"({"ts":)" + std::to_string(now) + R"(,"session":"s","toolCallId":"d","savedTokens":32})",
  });
  // 2 + 32: a line without a numeric ts cannot meet the bound, so b and c drop out.
  EXPECT_EQ(stats_reply("/api/stats/gain?range=7d")["overall"]["savedTokens"], 34);
  // 2 + 4 + 8 + 16: without a bound the early d line comes first and the later one is its
  // duplicate.
  EXPECT_EQ(stats_reply("/api/stats/gain?range=all")["overall"]["savedTokens"], 30);
}

// All lines share toolCallId "1" yet all count, because the dedupe key includes the session. The
// token values are powers of two, so a total shows exactly which sessions went into it.
TEST_F(StatsGain, ProjectsAndFilter) {
  folders("s-code", {"/home/u/code/app", "/home/u/code/app/sub"});
  folders("s-app", {"/home/u/app", "/home/u/app/sub"});
  folders("s-wt", {"/home/u/app/.wt/feat", "/tmp/scratch", ""});
  log({
      R"({"ts":0,"session":"s-code","toolCallId":"1","savedTokens":1})",
      R"({"ts":0,"session":"s-app","toolCallId":"1","savedTokens":2})",
      R"({"ts":0,"session":"s-wt","toolCallId":"1","savedTokens":4})",
      R"({"ts":0,"session":"s-none","toolCallId":"1","savedTokens":8})",
      R"({"ts":0,"session":7,"toolCallId":"1","savedTokens":16})",
  });
  const json projects = json::parse(R"(["/home/u/app","/home/u/app/sub","/home/u/code/app"])");

  json all = stats_reply("/api/stats/gain?range=all");
  EXPECT_EQ(all["projects"], projects);
  EXPECT_EQ(all["overall"]["savedTokens"], 31);
  EXPECT_EQ(all["project"], nullptr);

  // The worktree session counts for its project; unknown sessions do not.
  json app = stats_reply("/api/stats/gain?range=all&project=%20%2Fhome%2Fu%2Fapp%09");
  // The parameter decodes to the path with a space before it and a tab after it; both are trimmed.
  EXPECT_EQ(app["project"], "/home/u/app");
  // 2 from s-app plus 4 from s-wt. The folders of s-code lie under /home/u/code, outside this
  // project.
  EXPECT_EQ(app["overall"]["savedTokens"], 6);
  EXPECT_EQ(app["projects"], projects);  // the list ignores the filter

  // A worktree path as the filter means its project.
  EXPECT_EQ(
      stats_reply(
          "/api/stats/gain?range=all&project=/home/u/app/.wt/other")["overall"]["savedTokens"],
      6);
  // The filter need not be a listed project: a parent folder takes in whatever lies below it, here
  // s-code alone.
  EXPECT_EQ(stats_reply("/api/stats/gain?range=all&project=/home/u/code")["overall"]["savedTokens"],
            1);

  // A filter of spaces trims to nothing and acts as no filter.
  json blank = stats_reply("/api/stats/gain?range=all&project=%20%20");
  EXPECT_EQ(blank["project"], nullptr);
  EXPECT_EQ(blank["overall"], all["overall"]);
}

TEST_F(StatsGain, Failures) {
  log({R"({"ts":0,"session":"s","toolCallId":"1","savedTokens":1})"});
  {
    // The inner scope closes this connection before the request opens the database.
    auto db = open_writable(config_ / "stats.db");
    exec_sql(db.get(), "DROP TABLE messages");
  }
  auto r = stats_get("/api/stats/gain?range=all");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("HTTP 500: ")) << r.error().message;

  // A folder where the log should be.
  fs::remove(config_ / std::string(kSavingsLogName));
  fs::create_directory(config_ / std::string(kSavingsLogName));
  r = stats_get("/api/stats/gain");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("HTTP 500: ")) << r.error().message;
}
