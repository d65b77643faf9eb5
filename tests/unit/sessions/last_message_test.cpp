/*
 * Checks which message session_last_messages reports as the newest visible one of a session file,
 * and for which paths it answers at all. The LastMessages tests write JSONL files into a temporary
 * home, ask through answer_for and compare the returned user flag and text. Answers are cached
 * across calls, so the fixture clears that cache before each test, and the caching test sets file
 * times by hand to control when a cached answer is reused. The last test calls the parser of
 * single lines directly.
 */
#include "src/sessions/last_message.hpp"

#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

// Builds one message entry. The extra keys are merged into the inner message object, beside role
// and content, because that is where parentIrc has to be; they do not reach the outer entry.
json said(const std::string& role, json content, json extra = json::object()) {
  json m = {{"role", role}, {"content", std::move(content)}};
  m.update(extra);
  return {{"type", "message"}, {"id", "x"}, {"message", m}};
}

class LastMessages : public ::testing::Test {
 protected:
  // The cache outlives a single test, so it is emptied to make every test start by reading its own
  // files.
  void SetUp() override { last_message::clear_cache(); }
  SessionHome home;
  fs::path session(const std::string& name) const {
    return home.app_dir() / "sessions" / "c" / name;
  }

  // Asks for a single file. An empty result means that the path is missing from the answer object,
  // which is how a refused path and a file without a visible message both show up.
  std::optional<json> answer_for(const fs::path& file) {
    auto r = session_last_messages({file.string()});
    EXPECT_TRUE(r);
    if (!r->contains(file.string())) return std::nullopt;
    return (*r)[file.string()];
  }
};

TEST_F(LastMessages, PicksNewestVisibleMessage) {
  const json tools_only = said("assistant", json::array({{{"type", "toolCall"}, {"id", "1"}}}));
  const std::string multibyte(700, 'x');
  std::string seven_hundred;
  // 350 pairs of a one-byte and a two-byte character make 700 scalars in 1050 bytes. The text is
  // cut at 600 scalars, that is 300 pairs of 3 bytes, hence the 900 bytes expected below, with no
  // ellipsis added.
  for (int i = 0; i < 350; ++i) seven_hundred += "a\xC3\xA9";
  struct Case {
    const char* name;
    std::string content;
    std::optional<json> want;
  };
  // The newest line wins only if it shows text: tool calls, blank text and messages relayed with a
  // non-null parentIrc are passed over in favour of an earlier one. Surrounding blanks are kept,
  // as " mine " shows. A repeated key spoils a line only where the parser reads that key, so a
  // double role is refused and a double x is not.
  const std::vector<Case> cases = {
      {"tool calls skipped", lines({said("user", "question"), tools_only}),
       json{{"user", true}, {"text", "question"}}},
      {"assistant parts joined",
       lines({said("assistant", json::array({{{"type", "text"}, {"text", "a"}},
                                             {{"type", "image"}},
                                             {{"type", "text"}, {"text", "b"}}}))}),
       json{{"user", false}, {"text", "a\n\nb"}}},
      {"relayed user skipped",
       lines({said("assistant", "earlier"),
              said("user", "relayed", {{"parentIrc", {{"from", "x"}}}})}),
       json{{"user", false}, {"text", "earlier"}}},
      {"null relay counts", lines({said("user", " mine ", {{"parentIrc", nullptr}})}),
       json{{"user", true}, {"text", " mine "}}},
      {"blank skipped", lines({said("user", "ok"), said("assistant", " \n\xE3\x80\x80")}),
       json{{"user", true}, {"text", "ok"}}},
      {"spaced role skipped",
       lines({said("user", "ok")}) +
           R"({"type":"message","message":{"role": "assistant","content":"no"}})"
           "\n",
       json{{"user", true}, {"text", "ok"}}},
      {"duplicate role rejected",
       lines({said("user", "ok")}) +
           R"({"type":"message","message":{"role":"assistant","role":"assistant","content":"no"}})"
           "\n",
       json{{"user", true}, {"text", "ok"}}},
      {"duplicate unread key fine",
       R"({"type":"message","x":1,"x":2,"message":{"role":"assistant","content":"yes"}})"
       "\n",
       json{{"user", false}, {"text", "yes"}}},
      {"other types skipped",
       lines({said("user", "ok"),
              {{"type", "custom"}, {"message", {{"role", "user"}, {"content", "z"}}}}}),
       json{{"user", true}, {"text", "ok"}}},
      {"half line ignored",
       lines({said("user", "ok")}) + R"({"type":"message","message":{"role":"user")",
       json{{"user", true}, {"text", "ok"}}},
      {"600 scalars", lines({said("user", seven_hundred)}),
       json{{"user", true}, {"text", seven_hundred.substr(0, 900)}}},
      {"nothing", lines({{{"type", "session"}, {"id", "s"}}}), std::nullopt},
      {"empty file", "", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so it cannot be answered from what was cached for an
    // earlier one.
    fs::path file = session("f" + std::to_string(n++) + ".jsonl");
    write_file(file, c.content);
    EXPECT_EQ(answer_for(file), c.want);
  }
}

TEST_F(LastMessages, ChecksTheLocation) {
  const std::string content = lines({said("user", "hi")});
  fs::path good = session("good.jsonl");
  write_file(good, content);
  // Accepted files lie exactly one folder below sessions, end in lower-case .jsonl and have a name
  // before the ending. Each path here breaks one of these rules or lies outside both agent
  // folders, yet all receive the same valid content, so only the location can exclude them.
  std::vector<fs::path> rejected = {
      home.root / "elsewhere" / "c" / "x.jsonl",
      home.app_dir() / "sessions" / "top.jsonl",
      home.app_dir() / "sessions" / "c" / "deep" / "x.jsonl",
      session("upper.JSONL"),
      session("x.json"),
      session(".jsonl"),
  };
  for (const auto& p : rejected) write_file(p, content);
  // Links are judged by their target: one outside the home's session folders that leads to a good
  // file is answered, under the link's own path as key, while one inside that leads elsewhere is
  // refused.
  fs::path outside_link = home.root / "link.jsonl";
  fs::create_symlink(good, outside_link);
  fs::path inside_link = session("inward.jsonl");
  fs::create_symlink(home.root / "elsewhere" / "c" / "x.jsonl", inside_link);
  fs::path windows = home.windows_dir() / "sessions" / "w" / "w.jsonl";
  write_file(windows, content);

  std::vector<std::string> paths;
  for (const auto& p : rejected) paths.push_back(p.string());
  paths.push_back(inside_link.string());
  paths.push_back(outside_link.string());
  paths.push_back(good.string());
  paths.push_back(windows.string());
  paths.push_back((home.root / "missing.jsonl").string());
  auto r = session_last_messages(paths);
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {outside_link.string(), good.string(), windows.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(*session_last_messages({}), json::object());
}

TEST_F(LastMessages, WindowsGrowFrom64KiB) {
  // Two of these lines, about 80 KB, precede the message, so the doubled window of 128 KiB begins
  // inside the first of them and holds the message line whole.
  const std::string pad = json{{"type", "note"}, {"pad", std::string(40000, 'p')}}.dump() + "\n";
  // The only message starts exactly at the first window's start: dropped as a
  // cut line there, found in the doubled window.
  std::string message = lines({said("user", "found")});
  std::string tail;
  while (tail.size() + pad.size() <= 65536 - message.size()) tail += pad;
  // The blank line makes up the difference: message, filler, its newline and tail add up to
  // exactly 65536 bytes. The assertion below guards this, as a shift of one byte would test
  // something else.
  std::string filler(65536 - message.size() - tail.size() - 1, ' ');
  std::string content = pad + pad + message + filler + "\n" + tail;
  ASSERT_EQ(content.size() - (pad.size() * 2), 65536u);
  fs::path file = session("grow.jsonl");
  write_file(file, content);
  EXPECT_EQ(answer_for(file), (json{{"user", true}, {"text", "found"}}));

  // Beyond the last 512 KiB nothing is found.
  std::string far = lines({said("user", "far")});
  while (far.size() < 2 * 1024 * 1024) far += pad;
  // The message is the first line, with more than 2 MiB of padding behind it, four times what is
  // searched.
  fs::path big = session("far.jsonl");
  write_file(big, far);
  EXPECT_FALSE(answer_for(big));
}

TEST_F(LastMessages, CachesByTimeAndSize) {
  fs::path file = session("c.jsonl");
  write_file(file, lines({said("user", "one")}));
  set_mtime(file, 1000);
  EXPECT_EQ((*answer_for(file))["text"], "one");
  // Same size and time: answered from the cache even though the bytes differ.
  write_file(file, lines({said("user", "two")}));
  set_mtime(file, 1000);
  EXPECT_EQ((*answer_for(file))["text"], "one");
  // The time stays at 1000, so the changed size alone must cause the new read.
  append_file(file, lines({said("assistant", "three")}));
  set_mtime(file, 1000);
  EXPECT_EQ((*answer_for(file))["text"], "three");

  fs::path empty = session("e.jsonl");
  write_file(empty, "");
  set_mtime(empty, 1000);
  EXPECT_FALSE(answer_for(empty));
  std::string same_size_other_content = "";
  write_file(empty, same_size_other_content);
  EXPECT_FALSE(answer_for(empty));
}

TEST(LastMessageEntry, ParsesStrictly) {
  EXPECT_TRUE(last_message::parse_entry(R"( {"type":"x"} )"));
  EXPECT_FALSE(last_message::parse_entry(R"({"type":"x"} {})"));
  EXPECT_FALSE(last_message::parse_entry(R"({"type":1})"));
  EXPECT_FALSE(last_message::parse_entry(R"({"type":"message","type":"message"})"));
  EXPECT_FALSE(last_message::parse_entry(R"({"type":"message","message":"hi"})"));
  EXPECT_FALSE(last_message::parse_entry(R"({"type":"message","message":{"content":"x"}})"));
  // A null message is treated as absent and the entry is still valid, unlike a message that is a
  // string or has no role.
  auto e = last_message::parse_entry(R"({"type":"message","message":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->message);
  auto nested = last_message::parse_entry(
      R"({"type":"message","message":{"role":"user","content":[{"a":1,"a":2}],"x":1,"x":2}})");
  ASSERT_TRUE(nested);
  // Inside content repeated keys are allowed and the last value wins, so a is 2 and not 1.
  EXPECT_EQ(nested->message->content[0]["a"], 2);
}

}  // namespace
