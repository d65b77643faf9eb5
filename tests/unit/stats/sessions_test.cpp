// The session list over hand-made statistics and session files, with the
// timestamp reader and the file-system helpers it builds on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "src/stats/session_list.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// Checks the session list from the ground up: the timestamp reader, folder names, the disk scan
// and the reading of file heads, and then the "/api/sessions" route that combines them with
// database rows. The SessionList tests share a pattern whose order matters. They write session
// files and rows, rebuild the rollups from those rows, set modification times last because writing
// would change them, and then send the request. Small helpers write the files and rows, so that
// each test states just the values it depends on.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(SessionTimestamps, GoldenTable) {
  // An empty optional means the text must be rejected, not read as zero, which is a valid result
  // for 1970-01-01.
  struct Case {
    const char* text;
    std::optional<double> ms;
  };
  // Offsets are subtracted: midnight at +01:00 is 1'704'067'200'000 - 3'600'000 =
  // 1'704'063'600'000. Hour 24 means the next midnight, and 31 February 2024 rolls over to 2
  // March, while day 32 and month 13 are refused. Fractions are cut to milliseconds. A date alone
  // is read as UTC, but a date with a time needs a zone.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2024-02-29T12:34:56.789Z", 1'709'210'096'789},
      {"2025-01-15T10:30:45.123Z", 1'736'937'045'123},
      {"2024-01-01T00:00+01:00", 1'704'063'600'000},
      {"2024-06-01T08:00-05:30", 1'717'248'600'000},
      {"2024-01-01T24:00Z", 1'704'153'600'000},
      {"2024-01-02", 1'704'153'600'000},
      {"2024-02-31", 1'709'337'600'000},
      {"2024-03-02", 1'709'337'600'000},
      {"2024-01-01T00:00:00.Z", 1'704'067'200'000},
      {"2024-01-01T00:00:00.123456789Z", 1'704'067'200'123},
      {"2024-01-01T00:00:00.5Z", 1'704'067'200'500},
      {"2024-01-01T00:00:00.12Z", 1'704'067'200'120},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01 10:00:00Z", std::nullopt},
      {"2024-01-01t10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00z", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-01T10:60Z", std::nullopt},
      {"2024-01-01T10:00:60Z", std::nullopt},
      {"2024-01-01T25:00Z", std::nullopt},
      {"2024-01-01T10Z", std::nullopt},
      {"2024-01-01T10:00+0100", std::nullopt},
      {"+2024-01-01", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"2024-01-01T1:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares the optionals themselves, so a wrongly accepted text fails as clearly as a wrong
    // number.
    EXPECT_EQ(parse_iso_timestamp(c.text), c.ms) << c.text;
  }
}

TEST(SessionDisk, FolderNames) {
  // Works on path text alone; no such folder is created.
  const fs::path s = "/x/agent/sessions";
  // Each "--" stands for a slash, so "--home--ana--proj" gives "/home/ana/proj". A trailing "--"
  // gives a trailing slash, and a name without any is returned unchanged.
  EXPECT_EQ(folder_from_session_dir(s, "/x/agent/sessions/--home--ana--proj/a.jsonl"),
            "/home/ana/proj");
  EXPECT_EQ(folder_from_session_dir(s, "/x/agent/sessions/--home--ana--proj--/a.jsonl"),
            "/home/ana/proj/");
  EXPECT_EQ(folder_from_session_dir(s, "/x/agent/sessions/notes/a.jsonl"), "notes");
  // The doubled slash and the "." are ignored when the folder below the sessions folder is picked
  // out.
  EXPECT_EQ(folder_from_session_dir(s, "/x/agent//sessions/./a--b/a.jsonl"), "a/b");
}

TEST(SessionDisk, ScanNamesAndTimes) {
  TempTree tmp;
  const fs::path s = tmp.path() / "sessions";
  const fs::path p = s / "--w";
  // File names carry the start time with dashes in place of the colons and the dot. The next name
  // has month 13 and so cannot be read as a time.
  write_text(p / "2025-01-15T10-30-45-123Z_abc.jsonl", "");
  write_text(p / "2025-13-15T10-30-45-123Z_abc.jsonl", "");
  write_text(p / "notes.jsonl", "");
  write_text(p / "x.jsonl.gz", "");
  for (const char* skipped : {"x.JSONL", "x.jsonl.bak", "x.json"}) write_text(p / skipped, "");
  write_text(s / "top.jsonl", "");                                   // directly in the folder
  write_text(p / "2025-01-15T10-30-45-123Z_abc" / "sub.jsonl", "");  // one level too deep
  // Set after the writes, which would otherwise reset them. The four distinct values make the
  // newest-first order certain.
  set_mtime_ms(p / "2025-01-15T10-30-45-123Z_abc.jsonl", 4'000);
  set_mtime_ms(p / "2025-13-15T10-30-45-123Z_abc.jsonl", 3'000);
  set_mtime_ms(p / "notes.jsonl", 2'500);
  set_mtime_ms(p / "x.jsonl.gz", 1'000);

  auto files = scan_session_files(s);
  // Nine files were written. Three have the wrong extension, one lies directly in the sessions
  // folder and one a level too deep, which leaves four.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, (p / "2025-01-15T10-30-45-123Z_abc.jsonl").string());
  EXPECT_EQ(files[0].modified_ms, 4'000);
  EXPECT_EQ(files[0].started_ms, 1'736'937'045'123);
  EXPECT_EQ(files[1].started_ms, 3'000);  // month 13: the modification time
  EXPECT_EQ(files[2].path, (p / "notes.jsonl").string());
  // A name without a time also falls back to the modification time.
  EXPECT_EQ(files[2].started_ms, 2'500);
  EXPECT_EQ(files[3].path, (p / "x.jsonl.gz").string());
  // A missing sessions folder means no sessions, not an error.
  EXPECT_TRUE(scan_session_files(tmp.path() / "missing").empty());
}

TEST(SessionDisk, Heads) {
  TempTree tmp;
  const fs::path d = tmp.path();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> title, cwd;
  };
  // Pushes the header of the last case thousands of bytes into the file, beyond the part that is
  // examined.
  const std::string pad(5000, ' ');
  // A title entry wins over the header's own title. A title that is not a string is ignored
  // without clearing an earlier one, and a title after the header changes nothing. Unreadable
  // lines are skipped. In the last case the title is found but the header comes too late, so the
  // folder stays empty.
  const Case cases[] = {
      {"title-then-header.jsonl",
       "{\"type\":\"title\",\"title\":\"A\"}\n{\"type\":\"session\",\"title\":\"B\",\"cwd\":\"/"
       "w\"}\n",
       "A", "/w"},
      {"crlf.jsonl", "not json\r\n{\"type\":\"session\",\"title\":\"B\",\"cwd\":\"/w\"}\r\n", "B",
       "/w"},
      {"header-title-number.jsonl", "{\"type\":\"session\",\"title\":5,\"cwd\":\"/w\"}\n",
       std::nullopt, "/w"},
      {"title-number-keeps.jsonl",
       "{\"type\":\"title\",\"title\":\"A\"}\n{\"type\":\"title\",\"title\":7}\n"
       "{\"type\":\"session\"}\n{\"type\":\"title\",\"title\":\"late\"}\n",
       "A", std::nullopt},
      {"late-header.jsonl",
       "{\"type\":\"title\",\"title\":\"A\"}\n{\"type\":\"x\",\"pad\":\"" + pad +
           "\"}\n{\"type\":\"session\",\"cwd\":\"/w\"}\n",
       "A", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(d / c.name, c.text);
    SessionHead h = peek_session_head((d / c.name).string());
    EXPECT_EQ(h.title, c.title) << c.name;
    EXPECT_EQ(h.cwd, c.cwd) << c.name;
  }
  write_session_file(d / "z.jsonl.gz", {{{"type", "session"}, {"title", "T"}, {"cwd", "/z"}}},
                     true);
  SessionHead gz = peek_session_head((d / "z.jsonl.gz").string());
  EXPECT_EQ(gz.title, "T");
  EXPECT_EQ(gz.cwd, "/z");
  // Plain text under a ".gz" name gives an empty head rather than its contents. A missing file
  // gives an empty head too, so one bad file need not fail a whole list.
  write_text(d / "bad.jsonl.gz", "{\"type\":\"session\",\"cwd\":\"/w\"}\n");
  EXPECT_FALSE(peek_session_head((d / "bad.jsonl.gz").string()).cwd);
  EXPECT_FALSE(peek_session_head((d / "missing.jsonl").string()).title);
}

namespace {

constexpr std::int64_t kT0 = 1'736'937'045'123;  // 2025-01-15T10:30:45.123Z
constexpr std::int64_t kHourMs = 3'600'000;

// Holds a temporary config folder with an open, writable database and an agent folder with one
// project, "/home/ana/proj". Tests keep adding rows through the open handle while requests read
// the same database.
class SessionList : public ::testing::Test {
 protected:
  // The folders must exist before the database file is created in one of them, and the schema
  // before any row is inserted.
  void SetUp() override {
    config_ = tmp_.path() / "config";
    agent_ = tmp_.path() / "agent";
    sessions_ = agent_ / "sessions";
    project_ = sessions_ / project_dir_name("/home/ana/proj");
    fs::create_directories(config_);
    fs::create_directories(project_);
    env_ = std::make_unique<ScopedStatsEnv>(config_, agent_);
    db_ = open_writable(config_ / "stats.db");
    create_stats_schema(db_.get());
  }

  // Adds one request. The duration counts: a session ends at its last row's timestamp plus
  // duration, so the default adds 1000 ms. The running number keeps entry ids distinct.
  void row(const fs::path& file, std::int64_t ts, std::int64_t tokens, double cost,
           const std::string& model, const std::string& provider = "anthropic",
           std::int64_t duration = 1000) {
    insert_row(db_.get(), "messages",
               {{"session_file", SqlValue::Text(file.string())},
                {"entry_id", SqlValue::Text("e" + std::to_string(++n_))},
                {"timestamp", SqlValue::Int(ts)},
                {"provider", SqlValue::Text(provider)},
                {"model", SqlValue::Text(model)},
                {"total_tokens", SqlValue::Int(tokens)},
                {"cost_total", SqlValue::Real(cost)},
                {"duration", SqlValue::Int(duration)}});
  }
  // Adds one tool call. It raises the call count but not the number of requests.
  void tool(const fs::path& file, std::int64_t ts) {
    insert_row(db_.get(), "tool_calls",
               {{"session_file", SqlValue::Text(file.string())},
                {"entry_id", SqlValue::Text("t")},
                {"timestamp", SqlValue::Int(ts)},
                {"tool_name", SqlValue::Text("bash")},
                {"calls_in_turn", SqlValue::Int(1)}});
  }
  // Writes a session with a header and one message, and returns the path actually used, ".gz"
  // included. The header is a copy, so adding its type does not touch the caller's value.
  fs::path session(std::int64_t start, const std::string& rest, json header, bool gzip = false) {
    std::string name = session_file_name(start, rest);
    if (gzip) name += ".gz";
    fs::path p = project_ / name;
    header["type"] = "session";
    write_session_file(p, {header, {{"type", "message"}, {"id", "x"}}}, gzip);
    return p;
  }

  // The database handle is declared after the tree and is therefore closed before the tree is
  // destroyed.
  TempTree tmp_;
  fs::path config_, agent_, sessions_, project_;
  std::unique_ptr<ScopedStatsEnv> env_;
  WritableDb db_;
  int n_ = 0;
};

}  // namespace

TEST_F(SessionList, FoldsMergesAndFilters) {
  // A: its own rows and two sub-agents below its folder.
  fs::path a = session(kT0, "a", {{"title", "Fix the login page"}, {"cwd", "/home/ana/proj"}});
  // Sub-agent files lie in a folder named like the parent file without its extension.
  const std::string a_stem = a.stem().string();
  row(a, kT0 + 1000, 1234, 0.25, "m1");
  tool(a, kT0 + 1500);
  // A model field may list several names. "a,b,,a" and "b,c" together with "m1" must fold to a, b,
  // c, m1, with blanks and repeats dropped.
  row(project_ / a_stem / "explore-1.jsonl", kT0 + 500, 100, 0.5, "a,b,,a");
  row(project_ / a_stem / "explore-2.jsonl", kT0 + 9000, 0, 0, "b,c");
  tool(project_ / a_stem / "explore-2.jsonl", kT0 + 9100);
  // B: compressed; its sub-agent row finds the ".gz" parent. Title from a
  // title entry inside the gzip data, folder from its header.
  fs::path b_plain = project_ / session_file_name(kT0 + kHourMs, "b");
  fs::path b = b_plain;
  b += ".gz";
  write_session_file(b,
                     {{{"type", "title"}, {"title", "tidy up"}},
                      {{"type", "session"}, {"cwd", "/home/ana/fixtures"}}},
                     true);
  row(b, kT0 + kHourMs + 1000, 50, 0, "grok", "xai-oauth");
  row(project_ / b_plain.stem() / "sub.jsonl", kT0 + kHourMs + 2000, 10, 0.25, "m1");
  // C: on disk only.
  fs::path c = session(kT0 + 2 * kHourMs, "c", {{"title", "FIX docs"}, {"cwd", "/home/ana/proj"}});
  // D: modified after its last row.
  fs::path d = session(kT0 + 3 * kHourMs, "d", {{"title", "fix D"}, {"cwd", "/home/ana/proj"}});
  row(d, kT0 + 3 * kHourMs + 1000, 10, 0.1, "m1");
  // E: does not match the filter.
  fs::path e = session(kT0 + 4 * kHourMs, "e", {{"title", "unrelated"}, {"cwd", "/srv/x"}});
  row(e, kT0 + 4 * kHourMs + 1000, 10, 0.1, "m1");
  // Rows outside the sessions folder or directly in it are dropped.
  row(tmp_.path() / "elsewhere" / "--p" / "x.jsonl", kT0, 1, 1, "m1");
  row(sessions_ / "top.jsonl", kT0, 1, 1, "m1");
  // Runs after the last insert, since the stored totals do not follow rows added later.
  rebuild_rollups(db_.get());

  // A session ends at the later of its last row's end and its file's modification time. A ends by
  // its row at kT0 + 9000 + 1000, D by its file at five hours.
  set_mtime_ms(a, kT0 + 2000);  // older than A's last row end
  set_mtime_ms(b, kT0 + kHourMs + 100);
  set_mtime_ms(c, kT0 + 2 * kHourMs + 777);
  set_mtime_ms(d, kT0 + 5 * kHourMs);
  set_mtime_ms(e, kT0 + 4 * kHourMs + 2000);

  json all = stats_reply("/api/sessions");
  ASSERT_EQ(all.size(), 5u) << all.dump();
  std::vector<std::string> order;
  for (auto& s : all) order.push_back(fs::path(s["file"].get<std::string>()).filename());
  // Newest end first: D at 5 h, E at 4 h, C at 2 h, B at 1 h and A at 10 s after kT0.
  EXPECT_EQ(order, (std::vector<std::string>{d.filename(), e.filename(), c.filename(), b.filename(),
                                             a.filename()}));

  // The search text is decoded, trimmed and compared without case, so " Fix " finds "fix D", "FIX
  // docs" and "Fix the login page". The limit of 5 leaves room for a wrong extra match to show.
  json list = stats_reply("/api/sessions?limit=5&q=%20Fix%20");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  const json& jd = list[0];
  EXPECT_EQ(jd["file"], d.string());
  EXPECT_EQ(jd["endedAt"], kT0 + 5 * kHourMs);  // the newer modification time
  EXPECT_EQ(jd["title"], "fix D");

  const json& jc = list[1];
  // Compares the whole object, so an added or missing field fails too. Without rows the counts are
  // zero, the start comes from the file name and the end from the modification time.
  EXPECT_EQ(jc, json({{"costTotal", 0},
                      {"endedAt", kT0 + 2 * kHourMs + 777},
                      {"file", c.string()},
                      {"folder", "/home/ana/proj"},
                      {"models", json::array()},
                      {"requests", 0},
                      {"startedAt", kT0 + 2 * kHourMs},
                      {"subagents", 0},
                      {"title", "FIX docs"},
                      {"toolCalls", 0},
                      {"totalTokens", 0},
                      {"unpricedRequests", 0}}));

  // Its title is "tidy up", but "/home/ana/fixtures" contains "fix".
  const json& jb = list[2];  // passes by its folder
  EXPECT_EQ(jb["file"], b.string());
  EXPECT_EQ(jb["title"], "tidy up");
  EXPECT_EQ(jb["folder"], "/home/ana/fixtures");
  EXPECT_EQ(jb["subagents"], 1);
  EXPECT_EQ(jb["requests"], 2);
  // The grok row has 50 tokens and no cost, so it counts as unpriced. The sub-agent's row has a
  // cost.
  EXPECT_EQ(jb["unpricedRequests"], 1);
  EXPECT_EQ(jb["models"], json({"grok", "m1"}));

  const json& ja = list[3];
  EXPECT_EQ(ja["file"], a.string());
  EXPECT_EQ(ja["subagents"], 2);
  // One request of its own plus one from each sub-agent. Likewise the tokens are 1234 + 100 + 0 =
  // 1334.
  EXPECT_EQ(ja["requests"], 3);
  EXPECT_EQ(ja["toolCalls"], 2);
  EXPECT_EQ(ja["totalTokens"], 1334);
  // 0.25 and 0.5 are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(ja["costTotal"], 0.75);
  // The earliest row, from a sub-agent, sets the start; the time in A's file name is kT0 and is
  // not used.
  EXPECT_EQ(ja["startedAt"], kT0 + 500);
  EXPECT_EQ(ja["endedAt"], kT0 + 10000);
  EXPECT_EQ(ja["models"], json({"a", "b", "c", "m1"}));
  EXPECT_EQ(ja["title"], "Fix the login page");

  // Keys in byte order, whole tokens as integers, costs as reals.
  auto text = stats_get("/api/sessions?limit=1&q=login");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("[{\"costTotal\":0.75,\"endedAt\":", 0), 0u) << *text;
  // A's second sub-agent row costs nothing but has no tokens either, and is not counted as
  // unpriced.
  EXPECT_NE(text->find("\"totalTokens\":1334,\"unpricedRequests\":0}"), std::string::npos);

  // Limits: 0.5 floors to 0; 0, abc, -1 mean 100; spaces alone filter nothing.
  EXPECT_EQ(stats_reply("/api/sessions?limit=0.5"), json::array());
  for (const char* l : {"0", "abc", "-1"}) {
    EXPECT_EQ(stats_reply(std::string("/api/sessions?limit=") + l).size(), 5u) << l;
  }
  // Adds a limit to the blank search, which must give the first two of the unfiltered order.
  EXPECT_EQ(stats_reply("/api/sessions?limit=2&q=%20%20"), json({all[0], all[1]}));
  EXPECT_EQ(stats_reply("/api/sessions?q=fixtures").size(), 1u);
  EXPECT_EQ(stats_reply("/api/sessions?q=_c.jsonl").size(), 1u);  // the file name counts too
}

TEST_F(SessionList, DirtyFilesRecomputedUpTo512) {
  fs::path s = session(kT0, "s", {{"cwd", "/w"}});
  row(s, kT0, 10, 0.1, "m1");
  rebuild_rollups(db_.get());
  // Two more rows after the rollup: the stored row is stale.
  row(s, kT0 + 5000, 10, 0.1, "m1");
  row(s, kT0 + 9000, 10, 0.1, "m2");
  // Marks the session as changed since the rollup. With the 511 unrelated names below, the table
  // holds exactly 512, the largest number still recomputed.
  insert_row(db_.get(), "session_dirty", {{"session_file", SqlValue::Text(s.string())}});
  for (int i = 1; i < 512; ++i) {
    insert_row(db_.get(), "session_dirty",
               {{"session_file", SqlValue::Text("/nowhere/" + std::to_string(i))}});
  }
  json fresh = stats_reply("/api/sessions");
  ASSERT_EQ(fresh.size(), 1u);
  // One row from the rollup and two later ones: the totals come from the rows themselves, not the
  // stored sum.
  EXPECT_EQ(fresh[0]["requests"], 3);
  EXPECT_EQ(fresh[0]["models"], json({"m1", "m2"}));

  // One name more and the stored rollup is served as it is, so the two later rows and model "m2"
  // are missing. A large backlog gives older totals, not an error.
  insert_row(db_.get(), "session_dirty", {{"session_file", SqlValue::Text("/nowhere/513")}});
  json stale = stats_reply("/api/sessions");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["requests"], 1);
  EXPECT_EQ(stale[0]["models"], json({"m1"}));
}

TEST_F(SessionList, DatabaseErrorsFailTheRequest) {
  // The rest of the schema stays intact, so this one failing query must be enough to fail the
  // request instead of yielding a list without the recomputed totals.
  exec_sql(db_.get(), "DROP TABLE session_dirty");
  auto r = stats_get("/api/sessions");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP 500: no such table: session_dirty");
}
