/*
 * Drives the setup, session copy and import commands by name through a dispatcher and checks the
 * reply text a caller would receive. A fixture builds a throwaway home folder, points the
 * environment at it and registers the states handed to the command context. The tests seed files
 * under ~/.brel and ~/.kestrun where a command needs them, send JSON arguments with invoke_json
 * and compare the outcome. Success and failure both come back as text, so the `ok` flag tells the
 * two apart.
 */
#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/setup/setup.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::invoke_json;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;
namespace fs = std::filesystem;

namespace {

// Members are built in declaration order, so `dir` exists before `home` is derived from it. The
// dispatcher is made last, once the environment and the states are in place.
struct SetupCommandsFixture {
  TempDir dir;
  ScopedEnv env;
  fs::path home = dir / "home";
  std::shared_ptr<kestrun::shell::StateRegistry> states =
      std::make_shared<kestrun::shell::StateRegistry>();
  std::shared_ptr<Dispatcher> d;

  SetupCommandsFixture() {
    fs::create_directories(home);
    env.set("HOME", home.string())
        .set("TMPDIR", (dir / "tmp").string())
        .set("PATH", "")
        .unset("KESTRUN_CONFIG_DIR")
        .unset("KESTRUN_AGENT_DIR")
        .unset("NOX_CONFIG_DIR");
    fs::create_directories(dir / "tmp");
    register_managed_states(*states);
    d = Dispatcher::with_all_commands(make_context(states, nullptr));
  }
};

}  // namespace

TEST(SetupCommands, StatusAndFinishThroughTheDispatcher) {
  SetupCommandsFixture f;
  std::string root = (f.home / ".kestrun").string();
  auto status = invoke_json(*f.d, "setup_status", "{}");
  ASSERT_TRUE(status.ok) << status.text;
  // Nothing was written under ~/.brel, so `found` is false, yet the paths derived from HOME are
  // still reported.
  EXPECT_EQ(status.text, "{\"done\":false,\"appRoot\":\"" + root +
                             "\",\"windows\":{\"found\":false,\"root\":\"" + f.home.string() +
                             "/.brel\",\"agentDir\":\"" + f.home.string() + "/.brel/agent\"}}");

  auto missing = invoke_json(*f.d, "setup_finish", "{}");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `summary` for command `setup_finish`: command setup_finish missing "
            "required key summary");
  auto finished = invoke_json(*f.d, "setup_finish", R"({"summary":"ok"})");
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.text, "null");
  status = invoke_json(*f.d, "setup_status", "{}");
  // rfind with start 0 can match only at the first character, so this is a prefix test; the rest
  // of the reply is left unchecked.
  EXPECT_EQ(status.text.rfind("{\"done\":true,", 0), 0u) << status.text;
}

TEST(SetupCommands, SessionCopiesThroughTheDispatcher) {
  SetupCommandsFixture f;
  std::string header = R"({"type":"session","id":"x","cwd":"/w"})";
  write_file(f.home / ".brel/agent/sessions/p/a.jsonl", header + "\n");
  write_file(f.home / ".kestrun/agent/sessions/p/b.jsonl", header + "\n");
  std::string brel_file = (f.home / ".brel/agent/sessions/p/a.jsonl").string();
  std::string app_file = (f.home / ".kestrun/agent/sessions/p/b.jsonl").string();

  // The raw literal leaves the JSON string open for the path, and the plain literal after it adds
  // the closing quote and brace.
  auto to_app = invoke_json(*f.d, "session_copy_to_app", R"({"path":")" + brel_file + "\"}");
  ASSERT_TRUE(to_app.ok) << to_app.text;
  auto reply = nlohmann::json::parse(to_app.text);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(reply["path"].get<std::string>()));

  // With a null `cwd` the copy lands in the folder of its source, here sessions/p.
  auto to_area =
      invoke_json(*f.d, "session_copy_to_area", R"({"path":")" + app_file + R"(","cwd":null})");
  ASSERT_TRUE(to_area.ok) << to_area.text;
  reply = nlohmann::json::parse(to_area.text);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(fs::path(reply["sessionFile"].get<std::string>()).parent_path(),
            f.home / ".kestrun/agent/sessions/p");

  auto refused =
      invoke_json(*f.d, "session_copy_to_area", R"({"path":")" + app_file + R"(","cwd":"rel"})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "a pasta escolhida não existe: rel");
}

TEST(SetupCommands, ImportScanAndImportThroughTheDispatcher) {
  SetupCommandsFixture f;
  std::string header = R"({"type":"session","id":"x","cwd":"/w"})";
  std::string message = R"({"type":"message","message":{"role":"user","content":"oi"}})";
  write_file(f.home / ".brel/agent/sessions/p/a.jsonl", header + "\n" + message + "\n");
  write_file(f.home / ".brel/agent/AGENTS.md", "regras");

  auto scan = invoke_json(*f.d, "import_scan", "{}");
  ASSERT_TRUE(scan.ok) << scan.text;
  auto reply = nlohmann::json::parse(scan.text);
  ASSERT_EQ(reply["chats"].size(), 1u);
  EXPECT_EQ(reply["files"][0]["id"], "instructions:agent/AGENTS.md");
  // The seeded texts contain no colon followed by a space, so finding one would mean the JSON was
  // written with padding.
  EXPECT_EQ(scan.text.find(": "), std::string::npos) << "compact";

  // The chat is chosen by the id in its header line, x, while the copied file keeps the name
  // a.jsonl.
  auto done = invoke_json(*f.d, "import_files",
                          R"({"choice":{"chats":["x"],"files":["instructions:agent/AGENTS.md"]}})");
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, R"({"done":["x","instructions:agent/AGENTS.md"],"failed":[]})");
  EXPECT_TRUE(fs::is_regular_file(f.home / ".kestrun/agent/sessions/p/a.jsonl"));
  EXPECT_TRUE(fs::is_regular_file(f.home / ".kestrun/agent/AGENTS.md"));

  // The choice is also accepted as an array of two lists. An id that cannot be imported lands in
  // `failed` with its own message, and the command as a whole still succeeds.
  auto as_array = invoke_json(*f.d, "import_files", R"({"choice":[[],["nada"]]})");
  ASSERT_TRUE(as_array.ok) << as_array.text;
  EXPECT_EQ(
      as_array.text,
      R"({"done":[],"failed":[{"id":"nada","error":"MCP 'nada' não existe na pasta do Windows"}]})");

  // A number where an id belongs fails while the arguments are read, so the whole command is
  // refused instead of filling `failed`.
  auto bad = invoke_json(*f.d, "import_files", R"({"choice":{"chats":[1]}})");
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.text,
            "invalid args `choice` for command `import_files`: invalid type: integer `1`, expected "
            "a string");
}
