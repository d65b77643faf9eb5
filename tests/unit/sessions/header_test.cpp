/*
 * Checks how session headers are parsed from strings, read from files and turned into summaries.
 * The tests climb in level: parse_session_header gets one or two bare lines, parse_timestamp_ms
 * gets single strings, then read_session_header and summarize_session_file work on real files in a
 * temporary SessionHome, where the first prompt and the reading limit come into play. In the table
 * loops SCOPED_TRACE names the running case, so a failure can be traced to its row. Tests that
 * touch the disk create their own home and share no files with each other.
 */
#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

// One row for parse_session_header: the first two lines of a file, and either a rejection or the
// three fields expected back. The fields default to empty, so a rejected row can stop after ok,
// and "null optional" can leave out title and cwd to say that null reads as empty.
struct HeaderCase {
  const char* name;
  std::string first;
  std::string second;
  bool ok;
  std::string id = "";
  std::string title = "";
  std::string cwd = "";
};

TEST(SessionHeader, ParsesLinesStrictly) {
  const std::string head = R"({"type":"session","id":"s1","cwd":"/w","title":"H"})";
  // Strictness applies to the keys the parser reads: a repeated type or id is refused, while an
  // unknown key may hold an array or a number beyond 64 bits. A title line may come first, but a
  // session header must follow it. Its title then replaces the header's, even when it is empty;
  // only an absent or null title leaves the header's "H" in place.
  const std::vector<HeaderCase> cases = {
      {"plain header", head + "\n", "", true, "s1", "H", "/w"},
      {"crlf and blanks", "  " + head + " \r\n", "", true, "s1", "H", "/w"},
      {"extra keys", R"({"type":"session","id":"s1","x":[1,{"a":2}]})", "", true, "s1", "", ""},
      {"empty id", R"({"type":"session","id":""})", "", true, "", "", ""},
      {"huge number elsewhere",
       R"({"type":"session","id":"s1","n":123456789012345678901234567890})", "", true, "s1", "",
       ""},
      {"huge number and repeat",
       R"({"n":123456789012345678901234567890,"id":"a","id":"b","type":"session"})", "", false},
      {"null optional", R"({"type":"session","id":"s1","title":null,"cwd":null})", "", true, "s1"},
      {"no id", R"({"type":"session","cwd":"/w"})", "", false},
      {"numeric title", R"({"type":"session","id":"s1","title":3})", "", false},
      {"type twice", R"({"type":"session","type":"session","id":"s1"})", "", false},
      {"id twice", R"({"type":"session","id":"a","id":"b"})", "", false},
      {"text after object", head + " x", "", false},
      {"two objects", head + head, "", false},
      {"not an object", R"(["session"])", "", false},
      {"missing type", R"({"id":"s1"})", "", false},
      {"other type", R"({"type":"message","id":"s1"})", "", false},
      {"title line", R"({"type":"title","title":"T"})", head, true, "s1", "T", "/w"},
      {"empty title wins", R"({"type":"title","title":""})", head, true, "s1", "", "/w"},
      {"title absent", R"({"type":"title"})", head, true, "s1", "H", "/w"},
      {"title null", R"({"type":"title","title":null})", head, true, "s1", "H", "/w"},
      {"title then title", R"({"type":"title","title":"T"})", R"({"type":"title","id":"x"})",
       false},
      {"title then garbage", R"({"type":"title","title":"T"})", "{", false},
      {"title alone", R"({"type":"title","title":"T"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_session_header(c.first, c.second);
    // A mismatch must end the test here, since the checks below read through info and would
    // otherwise dereference an empty optional.
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->id, c.id);
    EXPECT_EQ(info->title, c.title);
    EXPECT_EQ(info->cwd, c.cwd);
  }
}

TEST(SessionHeader, KeepsParentAndStartTime) {
  auto info = parse_session_header(
      R"({"type":"session","id":"s","parentSession":"p","timestamp":"1970-01-01T00:00:01.5Z"})",
      "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parent_session, "p");
  EXPECT_EQ(info->started_at, 1500);
  // An unreadable timestamp costs only the start time; the header is still accepted.
  auto bad_time = parse_session_header(R"({"type":"session","id":"s","timestamp":"soon"})", "");
  ASSERT_TRUE(bad_time);
  EXPECT_FALSE(bad_time->started_at);
}

TEST(SessionHeader, Timestamps) {
  // Fields are taken by position, so separators are not compared and "x" passes for a dash. A zone
  // suffix has no effect: "+05:00" gives the same value as "Z". A two-character field may carry a
  // sign, so "00:01:-5" is 60 - 5 = 55 seconds, or 55000 ms. Anything before the epoch yields no
  // value, and neither does a seconds field of one character.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00", 0},
      {"2024-01-02T03:04:05.678Z", 1704164645678},
      {"2024-01-02T03:04:05.678+05:00", 1704164645678},
      {"2024x01x02x03x04x05", 1704164645000},
      {"1970-01-01T00:00:00.5", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"1970-01-01T00:00:00.Z", 0},
      {"2023-13-01T00:00:00Z", 1704067200000},  // month 13 is January of 2024
      {"1970-01-01T00:00:+5", 5000},
      {"1970-01-01T00:01:-5", 55000},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:-1", std::nullopt},
      {"2024-01-02", std::nullopt},
      {"2024-01-02T03:04:5", std::nullopt},
      {"2024-0a-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:+ ", std::nullopt},
      {"2024-\xC3\xA9-02T03:04:05", std::nullopt},
      {"0000-03-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_timestamp_ms(text), want);
  }
}

TEST(SessionHeader, ReadsFromFile) {
  SessionHome home;
  // The reader takes any path: neither the .txt ending nor the place outside a sessions folder
  // matters here.
  fs::path file = home.root / "x.txt";
  write_file(file, R"({"type":"title","title":"T"})"
                   "\n" +
                       header("abc").dump() + "\n");
  auto info = read_session_header(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "abc");
  EXPECT_EQ(info->title, "T");
  EXPECT_EQ(info->started_at, 1704164645678);

  // A second line that is not UTF-8 spoils the header even after a good first line.
  write_file(file, header("abc").dump() + "\n\xFF\xFE\n");
  EXPECT_FALSE(read_session_header(file));
  // A header without trailing newline still reads.
  write_file(file, header("abc").dump());
  EXPECT_TRUE(read_session_header(file));
  EXPECT_FALSE(read_session_header(home.root / "missing.jsonl"));
}

// Writes content to one fixed path in the home and summarizes it, so each call replaces the
// previous file. An empty result means that the file would not be listed.
std::optional<SessionSummary> summarize(const SessionHome& home, const std::string& content) {
  fs::path file = home.app_dir() / "sessions" / "f" / "s.jsonl";
  write_file(file, content);
  return summarize_session_file(file, SessionSource::App);
}

TEST(SessionHeader, FirstPrompt) {
  SessionHome home;
  const std::string h = header("s").dump() + "\n";
  const std::string sixty(60, 'a');
  // 58 + 1 + 1 = 60 scalars but 58 + 2 + 3 = 63 bytes, so a limit counted in bytes would wrongly
  // cut this prompt.
  const std::string multibyte60 = std::string(58, 'x') + "\xC3\xA9\xE2\x82\xAC";  // 60 scalars
  struct Case {
    const char* name;
    std::string body;
    bool listed;
    std::optional<std::string> prompt;
  };
  // White space is collapsed before the cut. 58 letters, two blanks and "zzzz" become 63 scalars;
  // the first 59 end in a blank, which is trimmed before the ellipsis is added. Being listed and
  // having a prompt are separate: a broken line that contains the compact text "type":"message"
  // still gets the file listed, while a valid message with a space after the colon does not.
  const std::vector<Case> cases = {
      {"exactly 60", lines({user_message(sixty)}), true, sixty},
      {"61 cut", lines({user_message(sixty + "b")}), true, std::string(59, 'a') + "\xE2\x80\xA6"},
      {"multibyte kept", lines({user_message(multibyte60)}), true, multibyte60},
      {"blank before cut trimmed", lines({user_message(std::string(58, 'a') + "  zzzz")}), true,
       std::string(58, 'a') + "\xE2\x80\xA6"},
      {"white space collapsed",
       lines({user_message(" \t a \n\n b\xE3\x80\x80"
                           "c  ")}),
       true, "a b c"},
      {"parts joined",
       lines({{{"type", "message"},
               {"message",
                {{"role", "user"},
                 {"content",
                  {{{"type", "image"}, {"data", "x"}},
                   {{"type", "text"}, {"text", "one"}},
                   {{"type", "text"}, {"text", "two"}}}}}}}}),
       true, "one two"},
      {"assistant first then user",
       lines({{{"type", "message"}, {"message", {{"role", "assistant"}, {"content", "hi"}}}},
              user_message("later")}),
       true, "later"},
      {"only blank prompt", lines({user_message("   ")}), true, std::nullopt},
      {"huge number beside the prompt",
       "{\"type\":\"message\",\"n\":123456789012345678901234567890,\"message\":{\"role\":\"user\","
       "\"content\":\"big\"}}\n",
       true, "big"},
      {"broken message line", "{\"type\":\"message\",\n", true, std::nullopt},
      {"no message line", lines({{{"type", "model_change"}, {"model", "m"}}}), false, std::nullopt},
      {"header only", "", false, std::nullopt},
      {"spaced filter text skipped",
       "{\"type\": \"message\", \"message\":{\"role\":\"user\",\"content\":\"x\"}}\n", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = summarize(home, h + c.body);
    ASSERT_EQ(s.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(s->first_prompt, c.prompt);
    }
  }
}

TEST(SessionHeader, TitleStopsPromptSearch) {
  SessionHome home;
  // A title of one blank is not trimmed and counts as a title, so "hello" is never taken as the
  // prompt.
  auto titled = summarize(
      home, header("s", R"({"title":" "})").dump() + "\n" + lines({user_message("hello")}));
  ASSERT_TRUE(titled);
  EXPECT_FALSE(titled->first_prompt);
  EXPECT_EQ(titled->title, " ");
  // An empty title from a title line makes the prompt count again.
  auto untitled = summarize(home, std::string(R"({"type":"title","title":""})") + "\n" +
                                      header("s", R"({"title":"H"})").dump() + "\n" +
                                      lines({user_message("hello")}));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->first_prompt, "hello");
}

TEST(SessionHeader, ReadsOnlyTheFirst512KiB) {
  SessionHome home;
  const std::string h = header("s").dump() + "\n";
  // The padding alone is 524288 bytes, which is 512 KiB, so the message after it starts beyond the
  // part that is read and the file is not listed.
  json filler = {{"type", "custom"}, {"pad", std::string(524288, 'p')}};
  EXPECT_FALSE(summarize(home, h + filler.dump() + "\n" + lines({user_message("late")})));
  // Summary fields: start time from the header, else the modification time.
  auto s = summarize(home, h + lines({user_message("x")}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->started_at, 1704164645678u);
  auto no_time = summarize(home, R"({"type":"session","id":"s"})"
                                 "\n" +
                                     lines({user_message("x")}));
  ASSERT_TRUE(no_time);
  // Without a timestamp in the header both times come from the file's modification time.
  EXPECT_EQ(no_time->started_at, no_time->updated_at);
  EXPECT_GT(no_time->size_bytes, 0u);
}

}  // namespace
