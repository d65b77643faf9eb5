/*
 * Checks how `subagent_file_touches` turns tool calls and tool results in session files into a
 * short list of touches per path. Small builders make the call and result records, `scan` writes
 * them to a file and returns the list for it, and the tables compare that list whole. Calls and
 * results are joined by the tool call id, and bulky fields are cut from what is returned.
 */
#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

// The default times differ, 100 for a call and 200 for a result, so a touch shows which record
// each of its times came from. Passing `std::nullopt` leaves the field out.
json call_line(json calls, std::optional<json> timestamp = 100) {
  json m = {{"role", "assistant"}, {"content", std::move(calls)}};
  if (timestamp) m["timestamp"] = *timestamp;
  return {{"type", "message"}, {"message", m}};
}

json tool_call(const std::string& id, const std::string& name, json args) {
  return {{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", std::move(args)}};
}

json result_line(const std::string& id, const std::string& name, json extra = json::object(),
                 std::optional<json> timestamp = 200) {
  json m = {{"role", "toolResult"}, {"toolCallId", id}, {"toolName", name}};
  if (timestamp) m["timestamp"] = *timestamp;
  // `update` overwrites keys that are already set, so `extra` can add `details` or `isError` and
  // could also replace a default.
  m.update(extra);
  return {{"type", "message"}, {"message", m}};
}

class FileTouches : public ::testing::Test {
 protected:
  SessionHome home;
  fs::path file = home.root / "sub" / "s.jsonl";

  // The text is written as given, so the caller decides whether the last line ends in a newline.
  json scan(const std::string& content) {
    write_file(file, content);
    auto r = subagent_file_touches({file.string()});
    EXPECT_TRUE(r);
    return (*r)[file.string()];
  }
};

TEST_F(FileTouches, PairsCallsWithResults) {
  // Only the `***` marker lines are expected back: the `@@ x` line goes, the carriage return is
  // stripped, and the two leading spaces stay.
  const std::string patch = "*** Begin Patch\n  *** Update File: a.c\r\n@@ x\n*** End Patch";
  struct Case {
    const char* name;
    std::vector<json> lines;
    json want;
  };
  const std::vector<Case> cases = {
      {"write",
       {call_line({tool_call("w", "write", {{"path", "a.txt"}, {"content", "body"}})}),
        result_line("w", "write",
                    {{"details", {{"path", "a.txt"}, {"diff", "..."}, {"op", nullptr}}}})},
       json::parse(
           R"([{"id":"w","name":"write","startedAt":100,"endedAt":200,"args":{"path":"a.txt"},"details":{"path":"a.txt"}}])")},
      {"edit ops",
       {call_line(
            {tool_call("e", "edit",
                       {{"file", "b"},
                        {"edits", {{{"op", "replace"}}, {{"old", "x"}}, {{"op", "insert"}}}}})}),
        result_line(
            "e", "edit",
            {{"details", {{"perFileResults", {{{"path", "b"}, {"op", "m"}, {"x", 1}}, 5}}}}})},
       json::parse(
           R"([{"id":"e","name":"edit","startedAt":100,"endedAt":200,"args":{"file":"b","edits":[{"op":"replace"},{},{"op":"insert"}]},"details":{"perFileResults":[{"path":"b","op":"m"},{}]}}])")},
      {"patch markers",
       {call_line({tool_call("p", "apply_patch", {{"input", patch}})}),
        result_line("p", "apply_patch")},
       json{{{"id", "p"},
             {"name", "apply_patch"},
             {"startedAt", 100},
             {"endedAt", 200},
             {"args", {{"input", "*** Begin Patch\n  *** Update File: a.c\n*** End Patch"}}},
             {"details", json::object()}}}},
      {"error result",
       {call_line({tool_call("w", "write", {{"path", "a"}})}),
        result_line("w", "write", {{"isError", true}})},
       json::array()},
      {"read without images", {result_line("r", "read")}, json::array()},
      {"images of any tool",
       {result_line("r", "read",
                    {{"details",
                      {{"imagePaths", {"a.png", 3, "b.png"}},
                       {"xdev", {{"inner", {{"imagePaths", {"c.png"}}}}}}}}})},
       json::parse(
           R"([{"id":"r","name":"read","startedAt":200,"endedAt":200,"args":{},"details":{"imagePaths":["a.png","b.png","c.png"]}}])")},
      {"virtual path",
       {call_line({tool_call("w", "write", {{"path", "xd://x"}})}), result_line("w", "write")},
       json::array()},
      {"result without call",
       {result_line("u", "edit")},
       json::parse(
           R"([{"id":"u","name":"edit","startedAt":200,"endedAt":200,"args":{},"details":{}}])")},
      {"no timestamps",
       {call_line({tool_call("w", "write", {{"path", "a"}})}, std::nullopt),
        result_line("w", "write", json::object(), 1.5)},
       json::parse(
           R"([{"id":"w","name":"write","startedAt":0,"endedAt":null,"args":{"path":"a"},"details":{}}])")},
      {"second call replaces first",
       {call_line({tool_call("w", "write", {{"path", "first"}})}),
        call_line({tool_call("w", "write", {{"path", "second"}})}, 150), result_line("w", "write")},
       json::parse(
           R"([{"id":"w","name":"write","startedAt":150,"endedAt":200,"args":{"path":"second"},"details":{}}])")},
      {"no tool calls",
       {{{"type", "message"}, {"message", {{"role", "user"}, {"content", "hi"}}}}},
       json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(lines(c.lines)), c.want);
  }
}

TEST_F(FileTouches, KeepsTheNewest200AndWholeLines) {
  std::vector<json> many;
  // These results have no calls, and each still counts as a touch. Of c0 to c249 the oldest fifty
  // are dropped, so the list starts at c50.
  for (int i = 0; i < 250; ++i) many.push_back(result_line("c" + std::to_string(i), "write"));
  json list = scan(lines(many) + result_line("last", "write").dump());
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front()["id"], "c50");
  EXPECT_EQ(list.back()["id"], "c249") << "a last line without newline is not read";
}

TEST_F(FileTouches, LeavesOutBadPaths) {
  write_file(file, "");
  fs::path upper = home.root / "x.JSONL";
  // This file holds a result that would give a touch, so its absence from the reply shows that the
  // upper-case ending is refused.
  write_file(upper, lines({result_line("u", "edit")}));
  auto r = subagent_file_touches(
      {file.string(), upper.string(), (home.root / "gone.jsonl").string(), file.string()});
  ASSERT_TRUE(r);
  // The empty file stays in the reply with an empty list, the missing one is left out, and the
  // path given twice appears once.
  EXPECT_EQ(*r, (json{{file.string(), json::array()}}));
  EXPECT_EQ(*subagent_file_touches({}), json::object());
}

}  // namespace
