// stats_get / stats_start end to end over a generated statistics tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

#include "src/stats/files.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
using nlohmann::json;

namespace {

// Sends request paths through stats_get and stats_start over a generated statistics tree, then
// calls the session-file functions directly. Every StatsRouter test starts with its own temporary
// tree, rows and environment, so a test may delete or replace the database without affecting
// another. Expected values are mostly worked out from the fixture's rows, with stats_reply giving
// the parsed answer and stats_refusal the error text. The StatsFiles tests need no fixture: they
// build small folders by hand to pin down which paths are accepted and how entries are read.
class StatsRouter : public ::testing::Test {
 protected:
  // The environment is built from the fixture, so the tree has to be generated first.
  void SetUp() override {
    fx_ = make_stats_fixture(tmp_.path());
    env_ = std::make_unique<ScopedStatsEnv>(fx_);
  }

  // Takes a plain function pointer, so the lambdas passed in cannot capture. The result points
  // into fx_.requests and stays valid while that vector is unchanged. Null means no row matched,
  // which callers assert before using it.
  const FixtureRequest* find_request(bool (*pred)(const FixtureRequest&)) {
    for (const auto& r : fx_.requests) {
      if (pred(r)) return &r;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order: the environment goes first, while the fixture and the
  // folder it was made from still exist.
  TempTree tmp_;
  StatsFixture fx_;
  std::unique_ptr<ScopedStatsEnv> env_;
};

}  // namespace

TEST_F(StatsRouter, RecentAndErrors) {
  // Sorts a copy, newest first, leaving the fixture's own order alone. It serves as the expected
  // order for both lists below.
  auto by_time = fx_.requests;
  std::sort(by_time.begin(), by_time.end(),
            [](auto& a, auto& b) { return a.timestamp > b.timestamp; });
  json recent = stats_reply("/api/stats/recent?limit=3");
  ASSERT_EQ(recent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recent[i]["id"], by_time[i].id);
    EXPECT_EQ(recent[i]["sessionFile"], by_time[i].session_file);
  }
  // The range does not bound the recent list; an unreadable limit means 100.
  EXPECT_EQ(stats_reply("/api/stats/recent?limit=3&range=1h"), recent);
  // The fixture may hold fewer than 100 rows, hence the smaller of the two numbers.
  EXPECT_EQ(stats_reply("/api/stats/recent?limit=abc").size(),
            std::min<size_t>(100, by_time.size()));
  // The same road however the path is spelled.
  EXPECT_EQ(stats_reply("/api/stats/../stats/recent?limit=3"), recent);
  // Encoded dots act like plain ones, and the fragment must not leak into the limit: the answer
  // still has three rows.
  EXPECT_EQ(stats_reply("/api/stats/%2e%2e/stats/recent?limit=3#x"), recent);

  json week = stats_reply("/api/stats/errors?range=7d");
  std::vector<std::int64_t> expected;
  for (const auto& r : by_time) {
    // Seven days are 604'800'000 ms, counted back from the fixture's own clock value. A row
    // exactly on the boundary is included.
    if (r.stop_reason == "error" && r.timestamp >= fx_.now_ms - 7 * 86'400'000) {
      expected.push_back(r.id);
    }
  }
  // Stops on a size mismatch, since the loop below indexes the reply with positions taken from the
  // expected list.
  ASSERT_EQ(week.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(week[i]["id"], expected[i]);
  EXPECT_GE(stats_reply("/api/stats/errors?range=all").size(), week.size());
}

TEST_F(StatsRouter, ReplyTextIsCompactSorted) {
  auto text = stats_get("/api/stats/recent?limit=1");
  ASSERT_TRUE(text);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
  EXPECT_EQ(text->rfind("[{\"agentType\":", 0), 0u) << *text;
  // JSON escapes line breaks inside strings, so a raw one could come from nothing but formatting.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // Keys in byte order at every level, as the text has them.
  std::function<void(const nlohmann::ordered_json&)> sorted = [&](const auto& v) {
    if (v.is_object()) {
      // std::string compares characters as unsigned bytes, which is the order wanted here. The
      // empty start value sorts before any non-empty key.
      std::string prev;
      for (auto it = v.begin(); it != v.end(); ++it) {
        EXPECT_LT(prev, it.key());
        prev = it.key();
        sorted(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& item : v) sorted(item);
    }
  };
  sorted(nlohmann::ordered_json::parse(*text));
}

TEST_F(StatsRouter, RequestDetail) {
  const FixtureRequest& r7 = fx_.request(7);
  // The checks below need a row whose entry can be read from its file, so the test stops if the
  // generator gives row 7 another kind.
  ASSERT_EQ(r7.file, RowFile::plain);
  json detail = stats_reply("/api/request/7");
  EXPECT_EQ(detail["id"], 7);
  EXPECT_EQ(detail["entryId"], r7.entry_id);
  ASSERT_EQ(detail["messages"].size(), 1u);
  EXPECT_EQ(detail["messages"][0]["id"], r7.entry_id);
  // The output is the entry's message when the entry is of type "message" and null otherwise.
  // Either branch may run, depending on the type the fixture gave row 7.
  if (r7.entry_type == "message") {
    EXPECT_EQ(detail["output"], detail["messages"][0]["message"]);
    EXPECT_EQ(detail["output"]["role"], "assistant");
  } else {
    EXPECT_TRUE(detail["output"].is_null());
  }
  // Leading zeros are ignored, and with several segments the last one is the id: "12/7" asks for
  // 7, not 12.
  EXPECT_EQ(stats_reply("/api/request/007"), detail);
  EXPECT_EQ(stats_reply("/api/request/12/7"), detail);

  // Covers the null output for certain, whatever type row 7 happens to have.
  auto usage = find_request(
      [](auto& r) { return r.entry_type == "model_usage" && r.file == RowFile::plain; });
  ASSERT_TRUE(usage);
  json u = stats_reply("/api/request/" + std::to_string(usage->id));
  EXPECT_TRUE(u["output"].is_null());
  EXPECT_EQ(u["messages"][0]["type"], "model_usage");

  // An empty id is a bad request, whereas text, an unknown number and a negative number are all
  // reported as not found.
  EXPECT_EQ(stats_refusal("/api/request/"), "HTTP 400: Bad Request");
  for (std::string path : {"/api/request/abc", "/api/request/999999", "/api/request/-1"}) {
    EXPECT_EQ(stats_refusal(path), "HTTP 404: Not Found") << path;
  }
  // Compressed after the row was written: the stored path names no file.
  auto gz = find_request([](auto& r) { return r.file == RowFile::gzipped_later; });
  ASSERT_TRUE(gz);
  EXPECT_EQ(stats_refusal("/api/request/" + std::to_string(gz->id)), "HTTP 404: Not Found");
  // No file in the row.
  auto none = find_request([](auto& r) { return r.file == RowFile::none; });
  ASSERT_TRUE(none);
  EXPECT_EQ(stats_refusal("/api/request/" + std::to_string(none->id)), "HTTP 404: Not Found");
}

TEST_F(StatsRouter, RequestDetailStaysInsideTheSessionsFolder) {
  // The stray row's file exists and holds its entry, but lies outside.
  auto stray = find_request([](auto& r) { return r.file == RowFile::outside; });
  ASSERT_TRUE(stray);
  // Without this check the 404 could just as well come from a missing file and would prove nothing
  // about the location.
  ASSERT_TRUE(fs::exists(stray->session_file));
  EXPECT_EQ(stats_refusal("/api/request/" + std::to_string(stray->id)), "HTTP 404: Not Found");
}

TEST_F(StatsRouter, SessionEntry) {
  const FixtureRequest& r = fx_.request(7);
  json e =
      stats_reply("/api/session/entry?file=" + query_encoded(r.session_file) + "&id=" + r.entry_id);
  EXPECT_EQ(e["entry"]["id"], r.entry_id);
  // The reply holds the entry and nothing beside it, such as the file path.
  EXPECT_EQ(e.size(), 1u);

  // A compressed session is read through gzip.
  auto gz = std::find_if(fx_.sessions.begin(), fx_.sessions.end(), [](auto& s) { return s.gzip; });
  ASSERT_NE(gz, fx_.sessions.end());
  // Reads and parses the file directly, to have an expected entry that does not come from the
  // route.
  std::string bytes = *read_session_bytes(gz->file);
  auto entries = parse_jsonl_objects(bytes);
  // Index 3 is used next, so at least four entries must exist.
  ASSERT_GT(entries.size(), 3u);
  std::string gz_id = entries[3]["id"];
  json g = stats_reply("/api/session/entry?file=" + query_encoded(gz->file) + "&id=" + gz_id);
  EXPECT_EQ(g["entry"], entries[3]);

  const std::string S = fx_.sessions_dir.string();
  // This path is both outside the folder and not a transcript. The outside error wins, so location
  // is checked before the file name. The message repeats the path as sent, with its ".." parts
  // still in place.
  EXPECT_EQ(stats_refusal("/api/session/entry?file=" + query_encoded(S + "/../../config/stats.db") +
                          "&id=x"),
            "HTTP 400: {\"error\":\"Path is outside the sessions directory: " + S +
                "/../../config/stats.db\"}");
  // Appending "2" names a sibling folder whose path begins with the same characters. Comparing
  // plain string prefixes would accept it; comparison has to go by whole path components.
  EXPECT_EQ(
      stats_refusal("/api/session/entry?file=" + query_encoded(S + "2/p/a.jsonl") + "&id=x"),
      "HTTP 400: {\"error\":\"Path is outside the sessions directory: " + S + "2/p/a.jsonl\"}");
  // The extension is matched with case, so ".JSONL" is refused although the location is fine.
  EXPECT_EQ(stats_refusal("/api/session/entry?file=" + query_encoded(S + "/p/a.JSONL") + "&id=x"),
            "HTTP 400: {\"error\":\"Not a session transcript: " + S + "/p/a.JSONL\"}");
  // A missing file and, below, a missing id in an existing file give the same answer, so the
  // caller cannot tell them apart.
  EXPECT_EQ(
      stats_refusal("/api/session/entry?file=" + query_encoded(S + "/p/missing.jsonl") + "&id=x"),
      R"(HTTP 404: {"error":"entry not found"})");
  EXPECT_EQ(stats_refusal("/api/session/entry?file=" + query_encoded(r.session_file) + "&id=nope"),
            R"(HTTP 404: {"error":"entry not found"})");
  // Absent and empty parameters count the same. The relative "a.jsonl" would be refused as outside
  // the folder, but the missing id is reported first.
  for (std::string query : {"", "?file=a.jsonl", "?id=1", "?file=&id=1", "?file=a.jsonl&id="}) {
    EXPECT_EQ(stats_refusal("/api/session/entry" + query),
              R"(HTTP 400: {"error":"file and id required"})")
        << query;
  }
}

TEST_F(StatsRouter, UnknownPathsAndRejections) {
  // Routes match exactly: a trailing slash, a capital letter or a shortened path is unknown.
  for (std::string path : {"/api/", "/api/stats/overview/", "/api/stats/Overview",
                           "/api/stats/recent/", "/api/stats", "/api/request"}) {
    EXPECT_EQ(stats_refusal(path), "HTTP 404: Not Found") << path;
  }
  // Paths without the "/api/" prefix never become an HTTP status. They get their own message with
  // the path appended, and "/api" fails for want of the final slash.
  for (std::string path : {"api/x", "/api", "api/stats/overview", ""}) {
    EXPECT_EQ(stats_refusal(path), "caminho inválido (precisa começar com /api/): " + path);
  }
}

TEST_F(StatsRouter, MissingDatabase) {
  // While the database is present, starting succeeds and reports port 0.
  EXPECT_EQ(*stats_start(), json({{"port", 0}}));
  fs::remove(fx_.stats_db);
  const std::string open_error =
      "HTTP 500: " + fx_.stats_db.string() + ": unable to open database file";
  EXPECT_EQ(stats_refusal("/api/stats/recent"), open_error);
  EXPECT_EQ(stats_refusal("/api/stats/errors?range=all"), open_error);
  EXPECT_EQ(stats_refusal("/api/request/7"), open_error);
  // An unknown route is still a 404, so the route is settled before the database is opened.
  EXPECT_EQ(stats_refusal("/api/nothing"), "HTTP 404: Not Found");
  // SQLite creates a missing file when opened with its default flags. A request for statistics
  // must not leave an empty database behind.
  EXPECT_FALSE(fs::exists(fx_.stats_db));
  // The entry route needs no database.
  const FixtureRequest& r = fx_.request(7);
  EXPECT_EQ(stats_reply("/api/session/entry?file=" + query_encoded(r.session_file) +
                        "&id=" + r.entry_id)["entry"]["id"],
            r.entry_id);

  auto start = stats_start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message,
            "Banco de estatísticas do brel ainda não existe: " + fx_.stats_db.string());
  // A folder in the database's place does not count as a database.
  fs::create_directory(fx_.stats_db);
  EXPECT_FALSE(stats_start());
}

TEST_F(StatsRouter, BrokenDatabaseIsA500) {
  fs::remove(fx_.stats_db);
  { std::ofstream(fx_.stats_db) << "this is not a database, just some text that is long enough"; }
  EXPECT_TRUE(stats_start());  // present is enough
  // SQLite reads the file header on first use, not on opening, so this error has no path in front,
  // unlike the one for a missing file.
  EXPECT_EQ(stats_refusal("/api/stats/recent"), "HTTP 500: file is not a database");

  // A database without the table: the query's error, not a partial reply.
  fs::remove(fx_.stats_db);
  // The handle is a temporary that ends with this statement, so the table is in place and the
  // writer gone before the requests.
  exec_sql(open_writable(fx_.stats_db).get(), "CREATE TABLE other (x)");
  EXPECT_EQ(stats_refusal("/api/stats/recent"), "HTTP 500: no such table: messages");
  EXPECT_EQ(stats_refusal("/api/stats/errors?range=7d"), "HTTP 500: no such table: messages");
  EXPECT_EQ(stats_refusal("/api/request/7"), "HTTP 500: no such table: messages");
}

// --- Session-file access --------------------------------------------------------

TEST(StatsFiles, ResolveSessionFile) {
  TempTree tmp;
  const fs::path S = tmp.path() / "sessions";
  // Just the folder is created. The "ok" cases name files that do not exist, so resolving a path
  // does not require the file.
  fs::create_directories(S / "p");
  const std::string s = S.string();
  // Two cases traced: "/../sessions/p/a.jsonl" leaves the folder and comes back, so it is
  // accepted. In "/p/../../x.jsonl" the first ".." cancels "p" and the second leaves the folder,
  // so it is outside.
  struct Case {
    std::string file;
    std::string outcome;  // "ok", "outside", "transcript"
  } cases[] = {
      {s + "/p/a.jsonl", "ok"},
      {s + "/p/a.jsonl.gz", "ok"},
      {s + "//p/./a.jsonl", "ok"},
      {s + "/../sessions/p/a.jsonl", "ok"},
      {s + "/../stats.db", "outside"},
      {s + "2/p/a.jsonl", "outside"},
      {s + "/p/../../x.jsonl", "outside"},
      {"relative.jsonl", "outside"},
      {s + "/p/a.json", "transcript"},
      {s + "/p/a.JSONL", "transcript"},
      {s + "/p/a.jsonl.bak", "transcript"},
  };
  for (const auto& c : cases) {
    auto r = resolve_session_file(S, c.file);
    if (c.outcome == "ok") {
      ASSERT_TRUE(r) << c.file;
      // The accepted path comes back normalized: "//p/./a.jsonl" becomes "/p/a.jsonl".
      EXPECT_EQ(*r, normalize_lexically(c.file));
    } else {
      ASSERT_FALSE(r) << c.file;
      EXPECT_NE(r.error().find(c.outcome == "outside" ? "outside the sessions directory"
                                                      : "Not a session transcript"),
                std::string::npos)
          << c.file << ": " << r.error();
    }
  }
  // A relative sessions folder never contains an absolute file.
  EXPECT_FALSE(resolve_session_file("sessions", s + "/p/a.jsonl"));
  // A ".." with nothing left to cancel is dropped: "a" is cancelled by the first and the second
  // has no effect. The next line shows the same for a relative path, where the standard library's
  // lexically_normal would keep the "..".
  EXPECT_EQ(normalize_lexically("/a/../../b/./c//d"), fs::path("/b/c/d"));
  EXPECT_EQ(normalize_lexically("../a"), fs::path("a"));
}

TEST(StatsFiles, LinksCannotLeadOutside) {
  TempTree tmp;
  const fs::path S = tmp.path() / "sessions";
  fs::create_directories(S / "p");
  write_session_file(tmp.path() / "secret.jsonl", {{{"id", "k"}, {"token", "s3cr3t"}}});
  fs::create_symlink(tmp.path() / "secret.jsonl", S / "p" / "link.jsonl");
  // Makes "sessions/up/secret.jsonl" look inside by its text although it leads to the parent
  // folder, so links must be resolved before the location is judged.
  fs::create_directory_symlink(tmp.path(), S / "up");
  write_session_file(S / "p" / "real.jsonl", {{{"id", "k"}}});
  fs::create_symlink(S / "p" / "real.jsonl", S / "p" / "alias.jsonl");

  EXPECT_FALSE(resolve_session_file(S, (S / "p" / "link.jsonl").string()));
  EXPECT_FALSE(resolve_session_file(S, (S / "up" / "secret.jsonl").string()));
  EXPECT_FALSE(session_entry(S, (S / "p" / "link.jsonl").string(), "k"));
  // A link that stays inside is fine.
  auto inside = session_entry(S, (S / "p" / "alias.jsonl").string(), "k");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ((*inside)["entry"]["id"], "k");

  // The sessions folder itself reached through a link still works.
  fs::create_directory_symlink(S, tmp.path() / "linked");
  // Both sides have to be resolved. Comparing the file's real path with the unresolved "linked"
  // folder would put it outside.
  EXPECT_TRUE(
      resolve_session_file(tmp.path() / "linked", (tmp.path() / "linked/p/real.jsonl").string()));
}

TEST(StatsFiles, EntriesFromPlainAndGzipFiles) {
  TempTree tmp;
  const fs::path S = tmp.path() / "sessions";
  std::vector<json> entries = {{{"id", 5}, {"n", 0}},
                               {{"id", "5"}, {"n", 1}},
                               {{"id", "5"}, {"n", 2}},
                               {{"id", "é"}, {"n", 3}}};
  // Both files get the same entries, so one set of expectations serves the plain and the gzip
  // reader.
  write_session_file(S / "p" / "a.jsonl", entries);
  write_session_file(S / "p" / "b.jsonl.gz", entries, true);
  for (const char* name : {"p/a.jsonl", "p/b.jsonl.gz"}) {
    auto e = session_entry(S, (S / name).string(), "5");
    ASSERT_TRUE(e) << name << ": " << e.error();
    EXPECT_EQ((*e)["entry"]["n"], 1);  // the first string id, not the number
    EXPECT_EQ((*session_entry(S, (S / name).string(), "é"))["entry"]["n"], 3);
  }
  // Plain text under a ".gz" name is a read failure, not a missing entry.
  write_session_file(S / "p" / "c.jsonl.gz", entries, false);
  auto bad = session_entry(S, (S / "p/c.jsonl.gz").string(), "5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("HTTP 500: ", 0), 0u) << bad.error();
  // A NUL cannot shorten the path to another file than the one checked.
  std::ofstream(S / "p" / "e.txt") << "{\"id\":\"5\"}\n";
  // The explicit one-character string is needed because a literal would end at the NUL. The full
  // name ends in ".jsonl", but a C call would open "e.txt", which does hold id "5"; a successful
  // reply would therefore reveal the mix-up.
  auto nul = session_entry(S, (S / "p/e.txt").string() + std::string(1, '\0') + ".jsonl", "5");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().rfind("HTTP 500: ", 0), 0u) << nul.error();
  // A truncated gzip stream too.
  std::string gz = gzip_bytes("{\"id\":\"5\"}\n");
  // A gzip stream ends in eight bytes of checksum and length. Cutting six leaves the data whole
  // but the ending incomplete, which must still count as a read failure.
  std::ofstream(S / "p" / "d.jsonl.gz", std::ios::binary) << gz.substr(0, gz.size() - 6);
  EXPECT_EQ(session_entry(S, (S / "p/d.jsonl.gz").string(), "5").error().rfind("HTTP 500: ", 0),
            0u);
}

TEST(StatsFiles, DeepLinesAreSkippedNotEchoed) {
  TempTree tmp;
  const fs::path S = tmp.path() / "sessions";
  fs::create_directories(S / "p");
  // The first line nests 100'000 arrays. It is well-formed, so it is its depth that makes the
  // reader pass over it; the second line is ordinary.
  std::string deep = "{\"id\":\"deep\",\"v\":" + std::string(100000, '[') +
                     std::string(100000, ']') + "}\n{\"id\":\"ok\"}\n";
  std::ofstream(S / "p" / "a.jsonl") << deep;
  ScopedStatsEnv env(tmp.path() / "config", tmp.path());
  auto miss = stats_get("/api/session/entry?file=" + (S / "p/a.jsonl").string() + "&id=deep");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, R"(HTTP 404: {"error":"entry not found"})");
  // The deep line costs no more than itself: the entry after it is still found.
  EXPECT_TRUE(stats_get("/api/session/entry?file=" + (S / "p/a.jsonl").string() + "&id=ok"));
}
