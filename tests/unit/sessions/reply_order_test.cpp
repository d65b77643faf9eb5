// The session commands' replies as a caller receives them (through the
// dispatcher, as kestrun-invoke calls them): the exact key sequence of every
// object whose order the interface relies on.
#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "unit/sessions/fixture.hpp"

using namespace session_test;
using ordered = nlohmann::ordered_json;

namespace {

using Keys = std::vector<std::string>;

// `ordered_json` keeps keys in the order they were parsed. With plain `json` they would come back
// sorted, and the comparison could not see the order on the wire.
Keys keys_of(const ordered& object) {
  Keys keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(SessionReplyOrder, KeysComeInTheirFixedOrder) {
  SessionHome home;
  fs::path file = home.app_dir() / "sessions" / "f" / "a.jsonl";
  // The agent writes its records with `role` first; the composed messages
  // come from compaction, custom and branch-summary entries.
  json sub = header("child", R"({"parentSession":"parent","title":""})");
  // The entries form one unbranched chain, m0, u1, c1, x1, b1, t1, a1, so the active path runs
  // through them all. Raw strings keep `role` first, which a dump from `json` would not.
  std::string content = sub.dump() + "\n";
  content +=
      R"({"type":"model_change","id":"m0","model":"brel-large"})"
      "\n"
      R"({"type":"message","id":"u1","parentId":"m0","message":{"role":"user","content":"zebra first","timestamp":5}})"
      "\n"
      R"({"type":"compaction","id":"c1","parentId":"u1","tokensBefore":12500,"tokensAfter":3499,"timestamp":"2024-01-02T03:04:05Z"})"
      "\n"
      R"({"type":"custom_message","id":"x1","parentId":"c1","customType":"note","content":"c","display":false})"
      "\n"
      R"({"type":"branch_summary","id":"b1","parentId":"x1","summary":"s"})"
      "\n"
      R"({"type":"thinking_level_change","id":"t1","parentId":"b1","thinkingLevel":"high"})"
      "\n"
      R"({"type":"message","id":"a1","parentId":"t1","message":{"role":"assistant","content":[{"type":"text","text":"ok"}],"api":"x"}})"
      "\n";
  write_file(file, content);

  auto dispatcher =
      kestrun::commands::Dispatcher::with_all_commands(kestrun::commands::make_context(
          [] {
            auto states = std::make_shared<kestrun::shell::StateRegistry>();
            kestrun::commands::register_managed_states(*states);
            return states;
          }(),
          nullptr));
  const std::string path_arg = json{{"path", file.string()}}.dump();
  // A stored message keeps the keys of its record: u1 has a timestamp and a1 has none, so the
  // assistant list ends at `api`. Composed messages have a fixed set instead, as x1 has neither
  // `details` nor `timestamp` in the file and both keys are still expected.
  const Keys user = {"role", "content", "timestamp"};
  const Keys compaction = {"role", "display", "content", "timestamp"};
  const Keys custom = {"role", "customType", "content", "display", "details", "timestamp"};
  const Keys assistant = {"role", "content", "api"};
  // Seven entries give five messages: m0 and t1 surface as `model` and `thinkingLevel` at the top
  // of the reply. The branch summary b1 has the same keys as a compaction.
  const std::vector<Keys> messages = {user, compaction, custom, compaction, assistant};

  struct Case {
    std::string command;
    std::string args;
    Keys top;                  // keys of the reply (or of its first element)
    std::vector<Keys> nested;  // keys of each element of `messages`, if any
  };
  // The second tail starts one byte past the end of the file, which gives the short reset reply
  // without model or thinking level.
  const std::vector<Case> cases = {
      {"sessions_list",
       R"({"includeWindows":false})",
       {"path", "id", "cwd", "title", "startedAt", "updatedAt", "sizeBytes", "source",
        "parentSession", "firstPrompt", "pinned"},
       {}},
      {"session_transcript", path_arg, {"messages", "offset", "model", "thinkingLevel"}, messages},
      {"session_tail",
       json{{"path", file.string()}, {"offset", 0}}.dump(),
       {"messages", "offset", "reset", "model", "thinkingLevel"},
       messages},
      {"session_tail",
       json{{"path", file.string()}, {"offset", content.size() + 1}}.dump(),
       {"messages", "offset", "reset"},
       {}},
      {"session_last_messages", json{{"paths", {file.string()}}}.dump(), {"user", "text"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto answer = kestrun_test::invoke_json(*dispatcher, c.command, c.args);
    ASSERT_TRUE(answer.ok) << answer.text;
    ordered reply = ordered::parse(answer.text);
    ordered first = reply;
    // Brings the three reply shapes down to one object: the list's single element, the entry
    // stored under the file's path, or the reply itself.
    if (reply.is_array()) {
      ASSERT_EQ(reply.size(), 1u);
      first = reply[0];
    } else if (c.command == "session_last_messages") {
      first = reply[file.string()];
    }
    EXPECT_EQ(keys_of(first), c.top);
    // An empty `nested` skips the message check, so the reset reply is compared by its top keys
    // alone.
    if (c.nested.empty()) continue;
    // The sizes must match before the loop indexes both lists by the same counter.
    ASSERT_EQ(reply["messages"].size(), c.nested.size());
    for (size_t i = 0; i < c.nested.size(); ++i) {
      EXPECT_EQ(keys_of(reply["messages"][i]), c.nested[i]) << "message " << i;
    }
  }
}

}  // namespace
