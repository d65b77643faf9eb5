// The session trace over a hand-made session tree: the main file with a
// rewound branch, tools, a background job, prompts and markers, and its
// sub-agent, advisor, compressed and nested child files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/trace.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

// Checks text clipping and token counts directly, then writes session files to disk and requests
// their trace through the router, which tests reading, branch selection, spans and summary
// together. The Trace fixture points the environment at a temporary tree and names a main file and
// the folder for its child sessions. Times are offsets from the fixed instant kB, so an expected
// span can be compared with the entry that caused it. A file's modification time must be set after
// its last write, because writing changes it.
TEST(TraceText, ClipText) {
  struct Case {
    std::string in;
    // The limit counts UTF-16 units after white space is folded, and the ellipsis takes one of
    // them: 100 letters at limit 80 keep 79.
    size_t n;
    std::string out;
  };
  // With "ab\U0001F600cd" and limit 4, three units remain beside the ellipsis; the emoji would
  // need units three and four, so it is dropped whole. Limit 5 leaves room for it.
  const Case cases[] = {
      {"  ls   -la\n", 80, "ls -la"},
      {std::string(100, 'a'), 80, std::string(79, 'a') + "\u2026"},
      {std::string(80, 'a'), 80, std::string(80, 'a')},
      {"a\u3000b\u00a0c\u2028d", 80, "a b c d"},
      // A character above U+FFFF counts two units and is never split.
      {"ab\U0001F600cd", 4, "ab\u2026"},
      {"ab\U0001F600cd", 5, "ab\U0001F600\u2026"},
      {"ab\U0001F600c", 5, "ab\U0001F600c"},
      {"   ", 80, ""},
      // The limit reached inside a word, before it, and right at its end.
      {"abc defg", 5, "abc \u2026"},
      {"abc defg", 4, "abc\u2026"},
      {"abc d", 5, "abc d"},
      {"\u00e9 abc", 4, "\u00e9 a\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.in, c.n), c.out) << c.in;
}

TEST(TraceText, TokenCounts) {
  // From 1000 up, counts are rounded to thousands with halves going up: 1499 gives 1k, 1500 gives
  // 2k and 30500 gives 31k. Smaller numbers are printed as they are, and values that are not
  // numbers give "?".
  const std::pair<json, std::string> cases[] = {
      {1000, "1k"}, {1499, "1k"},   {1500, "2k"},  {120000, "120k"}, {30500, "31k"},
      {999, "999"}, {12.5, "12.5"}, {"1000", "?"}, {nullptr, "?"},   {-5, "-5"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(token_count_text(&v), text) << v;
  EXPECT_EQ(token_count_text(nullptr), "?");
  // The raw text is inserted unchanged, which the order b before a shows; a parsed object would
  // come out sorted.
  EXPECT_EQ(reply_text(json::array({raw_reply("{\"b\":1,\"a\":2}"), 3})), "[{\"b\":1,\"a\":2},3]");
  EXPECT_EQ(reply_text(json::binary({1, 2})), "null");
  EXPECT_EQ(plain_number_text(2.0), "2");
  EXPECT_EQ(plain_number_text(2.5), "2.5");
  // A value the size of a millisecond timestamp must print in full, without an exponent.
  EXPECT_EQ(plain_number_text(1736935200123.0), "1736935200123");
}

namespace {

constexpr std::int64_t kB = 1'736'935'200'000;  // 2025-01-15T10:00:00.000Z

std::string at(std::int64_t off) {
  return iso_time(kB + off);
}

// The entry's timestamp is ISO text and separate from the numeric timestamp a message may carry
// itself. Parent ids link the entries into the branch that the trace follows.
json msg(const std::string& id, const std::string& parent, std::int64_t off, json message) {
  return {{"type", "message"},
          {"id", id},
          {"parentId", parent},
          {"timestamp", at(off)},
          {"message", std::move(message)}};
}

// A model span is taken from `ts` and `dur`, not from the time of the enclosing entry: a1 is
// logged at 3000, but with ts 1500 and dur 1000 its span is 1500..2500.
json assistant(const std::string& model, std::int64_t ts, std::int64_t dur, json content,
               json usage = json::object()) {
  return {{"role", "assistant"}, {"model", model},     {"timestamp", kB + ts},
          {"duration", dur},     {"content", content}, {"usage", usage}};
}

// The id must match the toolCallId of a later result; a call without such a result gives an
// unterminated span.
json call(const std::string& id, const std::string& name, json args) {
  return {{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", args}};
}

// One child file: header, init and a single model request.
std::vector<json> child(const std::optional<std::string>& agent, std::int64_t ts, std::int64_t dur,
                        const std::string& model) {
  std::vector<json> out{{{"type", "session"}, {"id", "h"}, {"timestamp", at(ts - 500)}}};
  // Without an agent there is no session_init entry, which leaves the track's agent null and makes
  // its label start with "agent".
  if (agent) out.push_back({{"type", "session_init"}, {"agent", *agent}});
  out.push_back(msg("q", "h", ts + dur,
                    assistant(model, ts, dur, json::array(),
                              {{"totalTokens", 100}, {"cost", {{"total", 0.5}}}})));
  return out;
}

// Each test gets its own tree and environment, but SetUp writes no session files, so a test writes
// what it needs before its first request.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tmp_.path() / "config";
    agent_ = tmp_.path() / "agent";
    sessions_ = agent_ / "sessions";
    fs::create_directories(config_);
    env_ = std::make_unique<ScopedStatsEnv>(config_, agent_);
    main_ = sessions_ / "--w" / "2025-01-15T10-00-00-000Z_m.jsonl";
    // Child sessions live in a folder named like the main file without ".jsonl"; the same rule
    // applies again below each child.
    sub_ = sessions_ / "--w" / "2025-01-15T10-00-00-000Z_m";
  }

  // Following parent ids from the last entry gives the live branch ex, a3, r4, ar, u2, r3, a2, md,
  // mc, k1, r1, x1, a1, u1, s0. The entry "dead" also hangs on r1 but is not on that path, so its
  // model request and tool call must not show up in spans or totals.
  void write_tree() {
    std::vector<json> e = {
        {{"type", "session"},
         {"id", "s0"},
         {"timestamp", at(0)},
         {"cwd", "/w"},
         {"title", "Header title"}},
        {{"type", "session_init"}, {"agent", "main"}, {"resolvedModel", "m-init"}},
        {{"type", "title"}, {"title", "Trace me"}},
        msg("u1", "s0", 1000, {{"role", "user"}, {"content", "  fix   the\nbug "}}),
        msg("a1", "u1", 3000,
            assistant("m1", 1500, 1000,
                      {{{"type", "text"}, {"text", "Looking"}},
                       call("c1", "bash", {{"command", "ls -la"}}),
                       call("c2", "read", {{"path", "a.txt"}})},
                      {{"totalTokens", 1234}, {"cost", {{"total", 0.25}}}})),
        {{"type", "custom"},
         {"customType", "tool_execution_start"},
         {"id", "x1"},
         {"parentId", "a1"},
         {"timestamp", at(2600)},
         {"data", {{"toolCallId", "c1"}, {"args", {{"command", "ls   -la  "}}}}}},
        msg("r1", "x1", 4000,
            {{"role", "toolResult"},
             {"toolCallId", "c1"},
             {"toolName", "bash"},
             {"isError", true}}),
        {{"type", "compaction"},
         {"id", "k1"},
         {"parentId", "r1"},
         {"timestamp", at(5000)},
         {"tokensBefore", 120000},
         {"tokensAfter", 30500}},
        // Abandoned when the session was rewound to r1.
        msg("dead", "r1", 5050,
            assistant("dead-model", 5050, 10, json::array({call("cd", "bash", json::object())}))),
        {{"type", "mode_change"},
         {"id", "mc"},
         {"parentId", "k1"},
         {"timestamp", at(5100)},
         {"mode", "plan"}},
        {{"type", "model_change"},
         {"id", "md"},
         {"parentId", "mc"},
         {"timestamp", at(5200)},
         {"model", "m2"}},
        msg("a2", "md", 6000,
            assistant("m2", 5500, 500,
                      {call("c3", "bash", {{"command", "sleep 100"}}),
                       call("c4", "task", json::object())},
                      {{"input", 10}, {"output", 20}})),
        msg("r3", "a2", 6200,
            {{"role", "toolResult"},
             {"toolCallId", "c3"},
             {"toolName", "bash"},
             {"details", {{"async", {{"state", "running"}, {"jobId", "job1"}}}}}}),
        msg("u2", "r3", 7000,
            {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "second"}}}}}),
        msg("ar", "u2", 9000,
            {{"role", "custom"},
             {"customType", "async-result"},
             {"details", {{"jobs", {{{"jobId", "job1"}}}}}}}),
        msg("r4", "ar", 10000,
            {{"role", "toolResult"},
             {"toolCallId", "c4"},
             {"toolName", "task"},
             {"timestamp", kB + 10000},
             {"details",
              {{"results",
                {{{"id", "explore-1"},
                  {"agent", "explore"},
                  {"task", "find   callers"},
                  {"durationMs", 3000}}}}}}}),
        msg("a3", "r4", 11000, assistant("m2", 10500, 500, {call("c5", "edit", {{"path", "x"}})})),
        {{"type", "custom"},
         {"customType", "session_exit"},
         {"id", "ex"},
         {"parentId", "a3"},
         {"timestamp", at(12000)},
         {"data", {{"kind", "sigint"}, {"pendingToolCalls", {{{"toolCallId", "c5"}}}}}}},
    };
    write_session_file(main_, e);
    // A line that does not parse must be skipped without failing the trace or moving the end of
    // the branch.
    std::ofstream(main_, std::ios::app) << "{broken line\n";
    write_session_file(sub_ / "explore-1.jsonl", child("explore", 7000, 1000, "m-sub"));
    // Lying in the folder of explore-1, this file becomes a child of that track and not of the
    // main one.
    write_session_file(sub_ / "explore-1" / "deep.jsonl", child("deep", 7200, 100, "m-deep"));
    write_session_file(sub_ / "__advisor.jsonl", child("advisor", 2000, 300, "m-adv"));
    write_session_file(sub_ / "zipped.jsonl.gz", child(std::nullopt, 8000, 200, "m-z"), true);
    // A file with another extension must produce no track.
    std::ofstream(sub_ / "notes.txt") << "not a session";
  }

  static std::string url(const fs::path& p) {
    return "/api/session/trace?file=" + query_encoded(p.string());
  }
  static json get(const fs::path& p) { return stats_reply(url(p)); }

  // Declared first so that it is destroyed last: the environment scope that points into this tree
  // ends before the folder is removed.
  TempTree tmp_;
  fs::path config_, agent_, sessions_, main_, sub_;
  std::unique_ptr<ScopedStatsEnv> env_;
};

// A null value shows as "-", as for the main track's parent. The key must exist in each item,
// because operator[] on a const json does not add a missing one.
std::vector<std::string> field(const json& items, const char* key) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i[key].is_string() ? i[key].get<std::string>() : "-");
  return out;
}

}  // namespace

TEST_F(Trace, TracksSpansAndSummary) {
  write_tree();  // no stats.db: the trace works without it
  // This has to follow write_tree, whose writes would replace the modification time.
  set_mtime_ms(main_, kB + 20000);
  json t = get(main_);

  EXPECT_EQ(t["file"], main_.string());
  // The later title entry takes precedence over the title in the session header.
  EXPECT_EQ(t["title"], "Trace me");
  EXPECT_EQ(t["cwd"], "/w");
  EXPECT_EQ(t["mtimeMs"], kB + 20000);
  // The start is that of the first prompt at 1000, although the header is stamped 0.
  EXPECT_EQ(t["startedAt"], kB + 1000);
  EXPECT_EQ(t["endedAt"], kB + 12000);

  const json& tracks = t["tracks"];
  // A track id is the file's path below the main folder without its extension, ".jsonl.gz"
  // included. Each child is followed directly by its own children.
  EXPECT_EQ(field(tracks, "id"), (std::vector<std::string>{"main", "__advisor", "explore-1",
                                                           "explore-1/deep", "zipped"}));
  // The label joins the agent name with the last part of the id, so explore-1/deep reads "deep
  // deep". The main and advisor tracks have fixed labels instead.
  EXPECT_EQ(field(tracks, "label"),
            (std::vector<std::string>{"Main", "Advisor", "explore explore-1", "deep deep",
                                      "agent zipped"}));
  EXPECT_EQ(field(tracks, "parentId"),
            (std::vector<std::string>{"-", "main", "main", "explore-1", "main"}));
  // The main track shows the resolved model of its init entry, not m1 or m2 from its requests. The
  // child files have no such field, so the model of their request is used.
  EXPECT_EQ(field(tracks, "model"),
            (std::vector<std::string>{"m-init", "m-adv", "m-sub", "m-deep", "m-z"}));
  EXPECT_EQ(tracks[4]["agent"], nullptr);

  const json& m = tracks[0];
  // Spans are sorted by start, and the ties at 6000 and 7000 list the earlier end first. A tool
  // call starts when its model request ends, as c2 does at 2500, unless a tool_execution_start
  // entry gives a time, as for c1 at 2600. Without a result, c2 runs on to the end of the session
  // at 12000. Turns may overlap: u1 reaches past the second prompt at 7000.
  EXPECT_EQ(field(m["spans"], "id"),
            (std::vector<std::string>{
                "main:u1",             // turn 1000..12000
                "main:a1",             // model 1500..2500
                "main:sub:__advisor",  // 2000..2300
                "main:a1:c2",          // 2500..12000, no result
                "main:a1:c1",          // 2600..4000
                "main:a2",             // 5500..6000
                "main:a2:c3",          // 6000..6200
                "main:a2:c4",          // 6000..10000
                "main:bg:0:job1",      // 6200..9000
                "main:r4:explore-1",   // 7000..8000, linked
                "main:u2",             // 7000..12000
                "main:sub:zipped",     // 8000..8200
                "main:a3",             // 10500..11000
                "main:a3:c5",          // 11000..12000, pending at exit
            }));
  // An unknown id yields null, so a missing span fails the comparison instead of stopping the
  // test.
  auto span = [&](const std::string& id) {
    for (const auto& s : m["spans"]) {
      if (s["id"] == id) return s;
    }
    return json();
  };
  // Comparing whole objects also proves that no further fields are present, such as an error or
  // unterminated mark.
  EXPECT_EQ(span("main:u1"), json({{"id", "main:u1"},
                                   {"label", "fix the bug"},
                                   {"kind", "turn"},
                                   {"entryId", "u1"},
                                   {"start", kB + 1000},
                                   {"end", kB + 12000}}));
  EXPECT_EQ(span("main:a1"), json({{"id", "main:a1"},
                                   {"label", "m1"},
                                   {"kind", "model"},
                                   {"entryId", "a1"},
                                   {"model", "m1"},
                                   {"detail", "Looking"},
                                   {"tokens", 1234},
                                   {"cost", 0.25},
                                   {"start", kB + 1500},
                                   {"end", kB + 2500}}));
  // The entry id is that of the result r1, not of the request a1 that made the call. For bash the
  // detail is the command itself with its white space folded.
  EXPECT_EQ(span("main:a1:c1"), json({{"id", "main:a1:c1"},
                                      {"label", "bash"},
                                      {"kind", "tool"},
                                      {"entryId", "r1"},
                                      {"toolCallId", "c1"},
                                      {"detail", "ls -la"},
                                      {"isError", true},
                                      {"start", kB + 2600},
                                      {"end", kB + 4000}}));
  // A tool call without a command shows its arguments as compact JSON.
  EXPECT_EQ(span("main:a1:c2")["detail"], "{\"path\":\"a.txt\"}");
  EXPECT_EQ(span("main:a1:c2")["unterminated"], true);
  // This usage has no totalTokens, so the count is input plus output: 10 + 20 = 30.
  EXPECT_EQ(span("main:a2")["tokens"], 30);
  // The result r3 reports the job as running, which ends the tool span c3 and starts the
  // background span, both at 6200. The async-result entry with the same job id ends the latter at
  // 9000.
  EXPECT_EQ(span("main:bg:0:job1"), json({{"id", "main:bg:0:job1"},
                                          {"label", "bash job"},
                                          {"kind", "background"},
                                          {"entryId", "r3"},
                                          {"start", kB + 6200},
                                          {"end", kB + 9000}}));
  EXPECT_EQ(span("main:u2")["label"], "second");
  // The times and the model come from the linked child file. Counting durationMs back from the
  // result at 10000 would also start at 7000, but would end at 10000 instead of 8000.
  EXPECT_EQ(span("main:r4:explore-1"), json({{"id", "main:r4:explore-1"},
                                             {"label", "explore"},
                                             {"kind", "subagent"},
                                             {"entryId", "r4"},
                                             {"detail", "find callers"},
                                             {"childTrackId", "explore-1"},
                                             {"model", "m-sub"},
                                             {"start", kB + 7000},
                                             {"end", kB + 8000}}));
  // A child file that no task result names still gets a span on its parent's track.
  EXPECT_EQ(span("main:sub:__advisor")["label"], "advisor");
  EXPECT_EQ(span("main:sub:zipped")["label"], "agent zipped");
  // The session_exit entry lists c5 as pending, so its span closes at the exit and is marked
  // unterminated.
  EXPECT_EQ(span("main:a3:c5")["end"], kB + 12000);
  EXPECT_EQ(span("main:a3:c5")["unterminated"], true);
  // The compaction label goes through the rounding of token counts, which turns 30500 into 31k.
  EXPECT_EQ(
      m["markers"],
      json({{{"kind", "compaction"}, {"label", "compaction 120k\u219231k"}, {"time", kB + 5000}},
            {{"kind", "mode_change"}, {"label", "plan"}, {"time", kB + 5100}},
            {{"kind", "model_change"}, {"label", "m2"}, {"time", kB + 5200}},
            {{"kind", "session_exit"}, {"label", "sigint"}, {"time", kB + 12000}}}));
  EXPECT_EQ(field(tracks[2]["spans"], "id"),
            (std::vector<std::string>{"explore-1:q", "explore-1:sub:deep"}));

  // Requests, cost and tokens include the children: 3 + 4 requests, 0.25 + 4 * 0.5 cost, and 1234
  // + 30 tokens plus 100 for each child. Model time covers the main track only: 1000 + 500 + 500.
  // Tool times are added up even where calls overlap, and the tools are sorted by total time,
  // longest first; bash has 1400 + 200 = 1600. Wall time is 12000 - 1000.
  EXPECT_EQ(
      t["summary"],
      json({{"costTotal", 2.25},
            {"idleMs", 0},
            {"modelMs", 2000},
            {"requests", 7},
            {"subagents", 4},
            {"toolCalls", 5},
            {"toolMs", 9500 + 1400 + 200 + 4000 + 1000},
            {"toolStats",
             {{{"calls", 1}, {"errors", 0}, {"maxMs", 9500}, {"tool", "read"}, {"totalMs", 9500}},
              {{"calls", 1}, {"errors", 0}, {"maxMs", 4000}, {"tool", "task"}, {"totalMs", 4000}},
              {{"calls", 2}, {"errors", 1}, {"maxMs", 1400}, {"tool", "bash"}, {"totalMs", 1600}},
              {{"calls", 1}, {"errors", 0}, {"maxMs", 1000}, {"tool", "edit"}, {"totalMs", 1000}}}},
            {"totalTokens", 1234 + 30 + 400},
            {"turns", 2},
            {"unpricedRequests", 0},
            {"wallMs", 11000}}));
  // Searching backwards from position 0 can match only at the start of the text. The 3 agrees with
  // the direct child sessions: the deep file lies one level lower, and notes.txt is not a session.
  EXPECT_EQ(
      t["etag"].get<std::string>().rfind(std::to_string(kB + 20000) + ":n=3,__advisor.jsonl@", 0),
      0u)
      << t["etag"];

  // With the statistics database, the unpriced rows of each file count.
  auto db = open_writable(config_ / "stats.db");
  create_stats_schema(db.get());
  // Each row has tokens but a cost of zero. One belongs to the main file and one to a child, so
  // the count of 2 shows that both files are looked up.
  for (const fs::path& f : {main_, sub_ / "explore-1.jsonl"}) {
    insert_row(db.get(), "messages",
               {{"session_file", SqlValue::Text(f.string())},
                {"timestamp", SqlValue::Int(kB)},
                {"provider", SqlValue::Text("xai-oauth")},
                {"total_tokens", SqlValue::Int(10)},
                {"cost_total", SqlValue::Real(0)}});
  }
  EXPECT_EQ(get(main_)["summary"]["unpricedRequests"], 2);
}

TEST_F(Trace, EtagFollowsSubSessionFilesSevenLevelsDown) {
  write_session_file(main_, child("main", 1000, 100, "m"));
  set_mtime_ms(main_, kB + 1);
  // Without child files nothing follows the colon.
  EXPECT_EQ(get(main_)["etag"], std::to_string(kB + 1) + ":");
  // A chain of eight levels below the main file.
  fs::path dir = sub_;
  std::vector<fs::path> chain;
  for (int level = 1; level <= 8; ++level) {
    fs::path f = dir / ("l" + std::to_string(level) + ".jsonl");
    write_session_file(f, child("a", 1000 + level, 10, "m"));
    // Fixed times keep the etag independent of when the test runs and of how finely the file
    // system records times.
    set_mtime_ms(f, kB + level);
    chain.push_back(f);
    // The next file goes into the folder named after this one, so chain[i] lies i + 1 levels below
    // the main file.
    dir = dir / ("l" + std::to_string(level));
  }
  json t = get(main_);
  EXPECT_EQ(t["tracks"].size(), 7u);  // the main file and six levels below
  EXPECT_EQ(t["tracks"][6]["id"], "l1/l2/l3/l4/l5/l6");
  // The etag looks one level deeper than the tracks do: a change at level seven alters it although
  // that file has no track.
  const std::string etag = t["etag"];

  set_mtime_ms(chain[7], kB + 999);  // eight levels down: not part of the etag
  EXPECT_EQ(get(main_)["etag"], etag);
  set_mtime_ms(chain[6], kB + 999);  // seven levels down: part of it
  const std::string etag7 = get(main_)["etag"];
  EXPECT_NE(etag7, etag);
  set_mtime_ms(chain[0], kB + 999);  // a direct sub-agent file
  EXPECT_NE(get(main_)["etag"], etag7);
  write_session_file(sub_ / "new.jsonl", {});
  EXPECT_NE(get(main_)["etag"], etag7);
}

TEST_F(Trace, Errors) {
  write_tree();
  EXPECT_EQ(stats_refusal("/api/session/trace"), "HTTP 400: {\"error\":\"file required\"}");
  EXPECT_EQ(stats_refusal("/api/session/trace?file="), "HTTP 400: {\"error\":\"file required\"}");
  EXPECT_EQ(stats_refusal(url(sessions_ / "--w" / "gone.jsonl")),
            "HTTP 404: {\"error\":\"session not found\"}");
  // The file was never created, yet the answer is 400 and not 404, so the extension is checked
  // before existence.
  EXPECT_EQ(stats_refusal(url(sessions_ / "--w" / "x.txt"))
                .rfind("HTTP 400: {\"error\":\"Not a session", 0),
            0u);
  // This file does not exist either: the check that a path lies inside the sessions directory also
  // comes before the lookup.
  EXPECT_EQ(stats_refusal(url(tmp_.path() / "outside.jsonl"))
                .rfind("HTTP 400: {\"error\":\"Path is outside the sessions directory", 0),
            0u);
  // Damaged gzip data, requested directly or met as a child, fails the trace.
  std::ofstream(sub_ / "zipped.jsonl.gz", std::ios::trunc) << "not gzip at all";
  // A damaged child is not skipped the way a broken JSON line is: the request for the main file
  // fails as a whole.
  EXPECT_EQ(stats_refusal(url(main_)).rfind("HTTP 500: gzip", 0), 0u);
  EXPECT_EQ(stats_refusal(url(sub_ / "zipped.jsonl.gz")).rfind("HTTP 500: gzip", 0), 0u);
}

TEST_F(Trace, EmptyFile) {
  write_session_file(main_, {});
  set_mtime_ms(main_, kB + 5);
  json t = get(main_);
  // With no entries to take times from, the start and the end both fall back to the modification
  // time, which makes the wall time 0.
  EXPECT_EQ(t["startedAt"], kB + 5);
  EXPECT_EQ(t["endedAt"], kB + 5);
  EXPECT_EQ(t["etag"], std::to_string(kB + 5) + ":");
  EXPECT_EQ(t["title"], nullptr);
  EXPECT_EQ(t["summary"]["toolStats"], json::array());
  EXPECT_EQ(t["summary"]["wallMs"], 0);
  EXPECT_EQ(t["tracks"], json({{{"agent", nullptr},
                                {"file", main_.string()},
                                {"id", "main"},
                                {"label", "Main"},
                                {"markers", json::array()},
                                {"model", nullptr},
                                {"parentId", nullptr},
                                {"spans", json::array()}}}));
}

// The branch runs back from the last entry by parent ids; an entry counts
// when its id is on it, a repeated id included, and a loop of parents ends it.
TEST_F(Trace, BranchWithRepeatedIdsAndLoop) {
  auto prompt = [](const std::string& text) {
    return json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}};
  };
  // The walk goes from the last entry p1 to its parent p2 and on to p1, which it has already seen,
  // so it stops with the ids p1 and p2. Entries with these ids are kept in file order, so both p1
  // entries count and x is dropped.
  write_session_file(
      main_, {msg("p1", "", 1000, prompt("first")), msg("x", "p1", 2000, prompt("abandoned")),
              msg("p2", "p1", 3000, prompt("second")), msg("p1", "p2", 4000, prompt("repeat"))});
  json t = get(main_);
  ASSERT_EQ(t["tracks"].size(), 1u);
  EXPECT_EQ(field(t["tracks"][0]["spans"], "label"),
            (std::vector<std::string>{"first", "second", "repeat"}));
  EXPECT_EQ(t["summary"]["turns"], 3);
}

// A tool call's arguments show as compact JSON: keys in byte order, a
// repeated key with its last value, reals, escapes and text outside ASCII
// as the line's own values give them.
TEST_F(Trace, ToolArgumentsAsCompactJson) {
  fs::create_directories(main_.parent_path());
  // The line is written as raw text because a json object would already have sorted the keys and
  // merged the repeated "z" before they reached the file.
  std::ofstream(main_)
      << R"({"type":"session","id":"s0","timestamp":")" << at(0) << "\"}\n"
      << R"({"type":"message","id":"a1","parentId":"s0","timestamp":")" << at(2000)
      << R"(","message":{"role":"assistant","timestamp":)" << kB + 1000
      << R"(,"content":[{"type":"toolCall","id":"c1","name":"edit","arguments":)"
      << R"({"z":1,"b":[1.5,-3e-9,100.0,1e21,-0.0,18446744073709551615,-7,true,null,"t\u0001\"\u00e9\\"],)"
      << R"("a":{"y":2,"x":"1","":[]},"z":"last","Z":{}}}]}})"
      << "\n";
  json t = get(main_);
  ASSERT_EQ(t["tracks"].size(), 1u);
  // This stays empty when the span is missing, so the comparison below then fails.
  std::string detail;
  for (const auto& s : t["tracks"][0]["spans"]) {
    if (s["id"] == "main:a1:c1") detail = s["detail"];
  }
  EXPECT_EQ(detail, R"({"Z":{},"a":{"":[],"x":"1","y":2},"b":[1.5,-3e-09,100.0,1e+21,-0.0,)"
                    R"(18446744073709551615,-7,true,null,"t\u0001\"é\\"],"z":"last"})");
}
