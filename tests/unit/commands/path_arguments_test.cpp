// Path arguments as the interface passes them: a NUL byte is refused before
// any command sees the path, and a FIFO never holds a blocking thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/commands/args.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::invoke_json;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The managed states are registered before the context is built on the same registry, so commands
// find them from the first call.
std::shared_ptr<Dispatcher> path_dispatcher() {
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  register_managed_states(*states);
  return Dispatcher::with_all_commands(make_context(states, nullptr));
}

}  // namespace

TEST(PathArguments, ANulByteIsRefusedForEveryPathArgument) {
  auto d = path_dispatcher();
  // Joined from pieces because a plain literal converted to std::string would end at its first
  // NUL. C file calls would see only "/tmp/a.jsonl".
  const std::string named = std::string("/tmp/a.jsonl") + '\0' + "/etc/passwd";
  const std::string refused = named + ": file name contained an unexpected NUL byte";
  struct Case {
    const char* command;
    json args;
  };
  // The bad path also sits second in a list, or beside a good path under another key, so checking
  // just the first path of a call is not enough.
  const Case cases[] = {
      {"session_started_at", {{"path", named}}},
      {"session_tail", {{"path", named}, {"offset", 0}}},
      {"session_transcript", {{"path", named}}},
      {"session_last_messages", {{"paths", {"/tmp/ok.jsonl", named}}}},
      {"subagent_file_touches", {{"paths", {named}}}},
      {"session_copy_to_area", {{"path", "/tmp/x.jsonl"}, {"cwd", named}}},
      {"fs_read", {{"path", named}}},
      {"fs_list", {{"dir", named}}},
      {"git_status", {{"root", named}}},
      {"git_diff_file", {{"root", "/tmp"}, {"path", named}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // dump() writes the NUL as an escape, so it survives the JSON text and is a real byte again
    // once parsed.
    auto a = invoke_json(*d, c.command, c.args.dump());
    // Checked apart from ok, so that a command name the dispatcher does not know cannot pass for a
    // refusal.
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, refused);
  }
}

TEST(PathArguments, OnlyPathKeysAreChecked) {
  const std::string with_nul = std::string("a") + '\0' + "b";
  // The result is true when there is an error. The same NUL passes under "text" and is refused
  // under "dir", so the key decides, and one bad element is enough to refuse a list.
  EXPECT_FALSE(path_argument_error("text", with_nul));
  EXPECT_FALSE(path_argument_error("path", std::string("plain")));
  EXPECT_TRUE(path_argument_error("dir", with_nul));
  EXPECT_TRUE(path_argument_error("paths", std::vector<std::string>{"x", with_nul}));
  EXPECT_FALSE(path_argument_error("paths", std::vector<std::string>{"x", "y"}));
}

// More FIFO reads than the blocking pool has threads, then an ordinary
// command: every one answers.
TEST(PathArguments, FifoReadsAnswerAndTheNextCommandStillRuns) {
  auto d = path_dispatcher();
  kestrun_test::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kestrun_test::write_file(dir / "plain", "text");
  // Even rounds call fs_read_bytes, which gets a maxBytes, and odd rounds call fs_read, giving
  // each command 70 tries on the same FIFO.
  for (int i = 0; i < 140; ++i) {
    const char* command = i % 2 ? "fs_read" : "fs_read_bytes";
    json args = {{"path", fifo.string()}};
    if (i % 2 == 0) args["maxBytes"] = 10;
    auto a = invoke_json(*d, command, args.dump());
    if (!a.ok && a.text.empty()) {
      // No answer: release the waiting thread so the process can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // With O_NONBLOCK the open fails at once if no reader is waiting, so this cannot hang in
      // turn. If one is waiting, the open lets it through and the close gives it end of file.
      if (w >= 0) ::close(w);
      break;
    }
    ASSERT_FALSE(a.ok);
    ASSERT_EQ(a.text, fifo.string() + ": not a regular file (a pipe, socket or device)");
  }
  // Uses a regular file in the same folder, so an answer here shows that the earlier reads left a
  // thread free to serve it.
  auto after = invoke_json(*d, "fs_read", json{{"path", (dir / "plain").string()}}.dump());
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_EQ(json::parse(after.text)["text"], "text");
}
