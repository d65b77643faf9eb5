/*
 * Checks how a session file is read whole by `session_transcript` and in steps by `session_tail`.
 * Entries name their parent by id, and a reply holds the messages on the path from the root to the
 * active leaf. Its `offset` is the byte count of the whole lines read, which a caller passes to
 * the next tail. When new lines do not continue the known leaf, the tail answers with a reset, and
 * the caller must start again from 0.
 */
#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

// A message entry whose text is its id.
json msg(const std::string& id, std::optional<std::string> parent, json extra = json::object()) {
  json e = {{"type", "message"}, {"id", id}, {"message", {{"role", "user"}, {"content", id}}}};
  if (parent) e["parentId"] = *parent;
  // `update` replaces whole top-level keys, so an `extra` with `message` swaps the entire message
  // and not just its text.
  e.update(extra);
  return e;
}

json model(const std::string& id, const std::string& parent, const std::string& name) {
  return {{"type", "model_change"}, {"id", id}, {"parentId", parent}, {"model", name}};
}

std::vector<std::string> texts(const json& reply) {
  std::vector<std::string> out;
  // `get` throws if the content is not a string, so this suits replies whose messages carry plain
  // text.
  for (const auto& m : reply["messages"]) out.push_back(m["content"].get<std::string>());
  return out;
}

using Texts = std::vector<std::string>;

class SessionFiles : public ::testing::Test {
 protected:
  SessionHome home;
  fs::path file = home.root / "s" / "t.jsonl";
  std::string path() const { return file.string(); }
};

TEST_F(SessionFiles, TranscriptFollowsTheActiveBranch) {
  const std::string head = R"({"type":"title","title":"T"})"
                           "\n" +
                           header("s").dump() + "\n";
  struct Case {
    const char* name;
    std::vector<json> entries;
    Texts want;
    std::optional<std::string> model = std::nullopt;
  };
  // The path is walked back from the leaf: in "branched" the last entry e leads to d and then a,
  // leaving out b and c. An `activeLeafId` overrides the last entry, null empties the path, and an
  // unknown id falls back to b. In the cycle, b leads to a and the walk stops on meeting b again.
  // Model m3 hangs off a, outside the path of c, so "two" stands. Entry e has no usable message,
  // yet the path still passes through it.
  const std::vector<Case> cases = {
      {"linear", {msg("a", {}), msg("b", "a"), msg("c", "b")}, {"a", "b", "c"}},
      {"branched",
       {msg("a", {}), msg("b", "a"), msg("c", "b"), msg("d", "a"), msg("e", "d")},
       {"a", "d", "e"}},
      {"leaf names abandoned branch",
       {msg("a", {}),
        msg("b", "a"),
        msg("d", "a"),
        {{"type", "label"}, {"id", "x"}, {"activeLeafId", "b"}}},
       {"a", "b"}},
      {"null leaf", {msg("a", {}), msg("b", "a", {{"activeLeafId", nullptr}})}, {}},
      {"unknown leaf falls back",
       {msg("a", {}), msg("b", "a"), {{"type", "label"}, {"id", "x"}, {"activeLeafId", "zz"}}},
       {"a", "b"}},
      {"missing parent starts path", {msg("a", {}), msg("b", "gone"), msg("c", "b")}, {"b", "c"}},
      {"cycle cut", {msg("a", "b"), msg("b", "a")}, {"a", "b"}},
      {"models on path",
       {msg("a", {}), model("m1", "a", "one"), model("m2", "m1", "two"), msg("b", "m2"),
        model("m3", "a", "three"), msg("c", "b")},
       {"a", "b", "c"},
       "two"},
      {"composed and odd records",
       {msg("a", {},
            {{"message",
              {{"role", "user"}, {"content", "a"}, {"n", 1.5}, {"big", 18446744073709551615u}}}}),
        {{"type", "compaction"},
         {"id", "c"},
         {"parentId", "a"},
         {"tokensBefore", 2000},
         {"tokensAfter", 1000}},
        {{"type", "custom_message"},
         {"id", "d"},
         {"parentId", "c"},
         {"content", "d"},
         {"details", {{"k", nullptr}}}},
        {{"type", "message"}, {"id", "e"}, {"parentId", "d"}, {"message", "not an object"}},
        {{"type", "branch_summary"}, {"id", "f"}, {"parentId", "e"}, {"summary", "f"}}},
       {"a", "Contexto compactado aqui (2 mil → 1 mil tokens)", "d", "Resumo do ramo anterior: f"}},
      {"duplicate id last wins",
       {msg("a", {}), msg("b", "a"),
        msg("b", "a", {{"message", {{"role", "user"}, {"content", "b2"}}}})},
       {"a", "b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, head + lines(c.entries));
    auto r = session_transcript(path());
    ASSERT_TRUE(r);
    EXPECT_EQ(texts(*r), c.want);
    auto text = session_transcript_serialized(path());
    ASSERT_TRUE(text);
    // Both forms must agree in value, including the largest unsigned 64-bit number in the odd
    // records case.
    EXPECT_EQ(json::parse(*text), *r);
    // Every line written here ends in a newline, so the offset reaches the end of the file.
    EXPECT_EQ((*r)["offset"], fs::file_size(file));
    EXPECT_FALSE(r->contains("reset"));
    if (c.model) {
      EXPECT_EQ((*r)["model"], *c.model);
    } else {
      EXPECT_FALSE(r->contains("model"));
    }
  }
}

TEST_F(SessionFiles, TranscriptLeavesHalfLineAndJunk) {
  // Both junk lines end in a newline, so they are skipped but still counted in the offset.
  std::string done = lines({msg("a", {})}) + "not json\n" + "\xFF\n";
  write_file(
      file,
      done +
          R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"b"}})");
  auto r = session_transcript(path());
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), Texts{"a"});
  // The last line is valid JSON but has no newline, so it is not read. The offset stops before it,
  // and a later tail can pick it up once it is finished.
  EXPECT_EQ((*r)["offset"], done.size());
  EXPECT_EQ(json::parse(*session_transcript_serialized(path())), *r);
  // A record with a number beyond 64 bits and an invalid byte still comes through.
  write_file(file,
             "{\"type\":\"message\",\"id\":\"a\",\"message\":{\"role\":\"user\",\"content\":"
             "\"x\xFFy\",\"n\":123456789012345678901234}}\n");
  auto big = session_transcript(path());
  ASSERT_TRUE(big);
  ASSERT_EQ((*big)["messages"].size(), 1u);
  // The invalid byte comes back as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ((*big)["messages"][0]["content"], "x\xEF\xBF\xBDy");
  EXPECT_EQ(json::parse(*session_transcript_serialized(path())), *big);

  write_file(file, "");
  EXPECT_EQ(*session_transcript(path()), json::parse(R"({"messages":[],"offset":0})"));
}

TEST_F(SessionFiles, OpenFailures) {
  for (auto body : {&session_transcript}) {
    // Nothing creates this file, yet the error is about its ending: the name is checked before the
    // file is opened.
    auto bad_name = body((home.root / "x.json").string());
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message, "O arquivo de sessão deve terminar em .jsonl");
    auto missing = body((home.root / "x.jsonl").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Não foi possível abrir a sessão: No such file or directory (os error 2)");
  }
  EXPECT_EQ(session_tail("a.JSONL", 0).error().message,
            "O arquivo de sessão deve terminar em .jsonl");
}

TEST_F(SessionFiles, TailAppendsAndResets) {
  const std::string head = header("s").dump() + "\n";
  write_file(file, head);
  auto empty = session_tail(path(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(texts(*empty), Texts{});
  EXPECT_EQ((*empty)["offset"], head.size());

  uint64_t offset = head.size();
  // A tail from the exact end is no reset: it returns the same offset and no messages.
  auto same = session_tail(path(), offset);
  EXPECT_EQ(*same, json::parse(R"({"messages":[],"offset":)" + std::to_string(offset) +
                               R"(,"reset":false})"));

  // Two whole lines and a half one: the offset covers the two whole ones.
  std::string two = lines({msg("a", {}), model("m", "a", "gpt"), msg("b", "m")});
  append_file(file, two + R"({"type":"message","id":"c")");
  auto step = session_tail(path(), offset);
  ASSERT_TRUE(step);
  EXPECT_EQ(texts(*step), (Texts{"a", "b"}));
  EXPECT_EQ((*step)["offset"], offset + two.size());
  EXPECT_EQ((*step)["reset"], false);
  EXPECT_EQ((*step)["model"], "gpt");
  // Moves past the two whole lines only, so the next read begins at the start of the half line.
  offset += two.size();

  // The rest of the half line arrives; a repeated leaf line is skipped.
  append_file(file, R"(,"parentId":"b","message":{"role":"user","content":"c"}})"
                    "\n" +
                        lines({msg("c", "b")}) + "junk\n");
  auto next = session_tail(path(), offset);
  ASSERT_TRUE(next);
  // Entry c is in the file twice but comes back once, because the second line names the leaf
  // already reached.
  EXPECT_EQ(texts(*next), Texts{"c"});
  // The model change lies before this offset, and a tail reports only a change found in the lines
  // it reads.
  EXPECT_FALSE(next->contains("model"));
  EXPECT_EQ((*next)["offset"], fs::file_size(file));
  uint64_t end = fs::file_size(file);

  const json reset = json::parse(R"({"messages":[],"offset":0,"reset":true})");
  EXPECT_EQ(*session_tail(path(), end + 1), reset) << "file shorter than offset";
  // Three bytes further is in the middle of the line for c, not at a line start.
  EXPECT_EQ(*session_tail(path(), offset + 3), reset) << "offset inside a line";
  append_file(file, lines({msg("x", "a")}));
  // The new entry x has parent a, while the last entry before the offset is c.
  EXPECT_EQ(*session_tail(path(), end), reset) << "branch changed";
  write_file(file, head + lines({msg("a", {}), msg("b", "a", {{"activeLeafId", "q"}})}));
  // The offset falls right after the line for a, so the current leaf is a. Entry b does follow a,
  // but it names q as leaf.
  EXPECT_EQ(*session_tail(path(), head.size() + lines({msg("a", {})}).size()), reset)
      << "leaf that is neither the entry nor the current one";
}

TEST_F(SessionFiles, TailLeafFromTheStartOfTheFile) {
  const std::string head = R"({"type":"title","title":"T"})"
                           "\n" +
                           header("s").dump() + "\n";
  // Only the title and session lines precede the offset, and neither is an entry that could be the
  // parent.
  write_file(file, head + lines({msg("a", "someone")}));
  EXPECT_EQ((*session_tail(path(), head.size()))["reset"], true)
      << "nothing before: the first entry must have no parent";
  write_file(file, head + lines({msg("a", {})}));
  EXPECT_EQ(texts(*session_tail(path(), head.size())), Texts{"a"});
}

TEST_F(SessionFiles, TailLooksBackOneMiB) {
  const std::string head = header("s").dump() + "\n";
  const std::string before = lines({msg("a", {})});
  // The 1,100,000 bytes of padding exceed 1 MiB, which is 1,048,576 bytes, so this one line fills
  // the whole look-back window.
  json giant = {{"type", "note"}, {"pad", std::string(1100000, 'p')}};  // no id: not an entry
  std::string base = head + before + giant.dump() + "\n";
  // The last entry lies beyond the window: the first new entry's parent is trusted.
  write_file(file, base + lines({msg("b", "anything")}));
  auto trusted = session_tail(path(), base.size());
  ASSERT_TRUE(trusted);
  EXPECT_EQ(texts(*trusted), Texts{"b"});

  // Within the window the last entry decides.
  std::string near = head + giant.dump() + "\n" + before;
  // Here a sits between the padding and the offset, so it is found as the leaf. The parent
  // "anything" does not match it and forces a reset, while the parent a is accepted below.
  write_file(file, near + lines({msg("b", "anything")}));
  EXPECT_EQ((*session_tail(path(), near.size()))["reset"], true);
  write_file(file, near + lines({msg("b", "a")}));
  EXPECT_EQ(texts(*session_tail(path(), near.size())), Texts{"b"});
}

}  // namespace
