// Replies as the interface, phones and scripts read them: every object keeps
// its keys in the order the command declares, and a system error reads
// "<description> (os error <n>)". Each command is called headless, the way
// kestrun-invoke calls it, on a small fixture in a private home folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/atomic_write.hpp"
#include "peer/formats/settings.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/setup/update.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;
using nlohmann::ordered_json;
using Keys = std::vector<std::string>;

namespace {

// Channel messages of one call, kept for the test to wait on.
class ReplyOrderChannels final : public kestrun::shell::ChannelSink {
 public:
  // May be called from another thread than the test's, hence the lock. Both ids are ignored:
  // messages of all channels land in one list, in order of arrival.
  bool deliver(uint64_t, uint64_t, std::string message_json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message_json));
    arrived_.notify_all();
    return true;
  }
  // The first message, waited for up to ten seconds.
  std::optional<std::string> first() {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a message that came before this call is not
    // missed, and a spurious wakeup does not end the wait early.
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return !messages_.empty(); })) {
      return std::nullopt;
    }
    // Returns a copy made under the lock and leaves the message in the list, so a second call
    // gives the same one.
    return messages_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

// The keys of the object that `pointer` names in `reply`, in written order.
Keys keys_at(const std::string& reply, const std::string& pointer) {
  // ordered_json keeps the keys as written; plain nlohmann::json sorts them and would hide a wrong
  // order. With exceptions off, bad JSON gives a discarded value instead of a throw.
  ordered_json v = ordered_json::parse(reply, nullptr, false);
  ordered_json::json_pointer at(pointer);
  // contains() comes first because operator[] on a non-const value would create a missing key. The
  // made-up key returned here equals no declared list, so the comparison fails with a readable
  // text.
  if (v.is_discarded() || !v.contains(at) || !v[at].is_object()) return {"<no object here>"};
  Keys keys;
  for (auto it = v[at].begin(); it != v[at].end(); ++it) keys.push_back(it.key());
  return keys;
}

// A home folder with an agent folder, an agent program, a brel folder, a git
// checkout, approvals and a shared file.
class ReplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    agent_ = tmp_ / "agent";
    work_ = tmp_ / "work";
    bin_ = tmp_ / "bin";
    fs::create_directories(home_ / ".brel" / "agent" / "sessions");
    fs::create_directories(agent_);
    // HOME and the XDG folders point into the temporary folder and the overriding variables are
    // unset, so the commands settle on paths the fixture made. bin_ leads PATH, with the system
    // folders kept behind it for git and sh. GIT_CONFIG_NOSYSTEM keeps the machine's git settings
    // out.
    env_.set("HOME", home_.string())
        .unset("KESTRUN_CONFIG_DIR")
        .unset("NOX_CONFIG_DIR")
        .unset("KESTRUN_STATE_DIR")
        .set("KESTRUN_AGENT_DIR", agent_.string())
        .set("XDG_DATA_HOME", (tmp_ / "data").string())
        .set("XDG_CONFIG_HOME", (tmp_ / "xdg").string())
        .set("KESTRUN_BREL_PATH", (bin_ / "brel").string())
        .set("PATH", bin_.string() + ":/usr/local/bin:/usr/bin:/bin")
        .set("GIT_CONFIG_NOSYSTEM", "1");
    write_file(bin_ / "brel",
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo 'brel 1.2.3'; exit 0; fi\n"
               "echo '{\"ok\":true}'; echo 'aviso' >&2\n");
    // The script needs its execute bit to be started; one of the error cases takes it away again.
    fs::permissions(bin_ / "brel", fs::perms::owner_all);
    write_file(work_ / "a.txt", "olá\n");
    // Nothing is ever added or committed, so a.txt stays untracked and git_status has at least one
    // entry for "/files/0".
    ASSERT_EQ(std::system(("git -C '" + work_.string() + "' init -q 2>/dev/null").c_str()), 0);
    make_grants();
    write_file(
        home_ / ".kestrun" / "shared" / "index.jsonl",
        // Keys deliberately out of their declared order.
        R"({"toolCallId":"t1","cwd":"/w","title":"T","sessionId":"s","sessionFile":"/s.jsonl",)"
        R"("createdAt":1700000000000,"note":"n","mime":"text/plain","size":3,"name":"a.txt",)"
        R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
        R"("id":"01ARZ3NDEKTSV4RRFFQ69G5F00","v":1})"
        "\n");

    // The registry is filled before the context and dispatcher are built on it, and both come
    // after the environment and files are in place.
    states_ = std::make_shared<kestrun::shell::StateRegistry>();
    register_managed_states(*states_);
    // Updates are set up as unsupported, with a reason text, which is the state the update_state
    // row reads.
    states_->manage(
        std::make_shared<setup::Updates>(setup::Unsupported{"sem atualização"}, "0.0.0"));
    dispatcher_ = Dispatcher::with_all_commands(make_context(states_, nullptr));
  }

  // The table has three columns while approval_grants_list answers with five keys, so tier and
  // subject are not stored columns. The database is closed before any command opens it.
  void make_grants() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((agent_ / "approval-cache.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE grants (key TEXT, tool TEXT, approved_at TEXT);"
                           "INSERT INTO grants VALUES ('folder:/w', 'write', '2026-12-16');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  // Arguments with {work}, {home} and {bin} replaced by the fixture's folders.
  std::string expand(std::string args) const {
    // Replacement works on the plain text before it is parsed, so "{work}/a.txt" inside a JSON
    // string becomes a full path. Only these three names are touched; the braces of the JSON
    // itself stay. Expected error texts go through here too.
    const std::map<std::string, std::string> names{
        {"{work}", work_.string()}, {"{home}", home_.string()}, {"{bin}", bin_.string()}};
    for (const auto& [name, value] : names) {
      // Each search starts again from the beginning, which requires that no folder path contains
      // its own placeholder.
      for (auto at = args.find(name); at != std::string::npos; at = args.find(name)) {
        args.replace(at, name.size(), value);
      }
    }
    return args;
  }

  kestrun_test::Answer call(const std::string& command, const std::string& args) {
    // The lambda captures this local shared_ptr by value, so the sink stays alive for as long as a
    // command keeps the lambda or a channel, even past the fixture.
    auto channels = channels_;
    return kestrun_test::invoke(*dispatcher_, command,
                                kestrun::shell::CallBody::json(nlohmann::json::parse(expand(args))),
                                [channels](uint64_t id) -> std::optional<kestrun::shell::Channel> {
                                  // Each channel id in the arguments is turned into a channel on
                                  // the one shared sink.
                                  return kestrun::shell::Channel(id, 0, channels);
                                });
  }

  // Members are destroyed in reverse order, so the dispatcher and states go first, while the
  // environment object and the temporary folder still exist. Keep these two at the top.
  TempDir tmp_;
  ScopedEnv env_;
  fs::path home_, agent_, work_, bin_;
  std::shared_ptr<kestrun::shell::StateRegistry> states_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<ReplyOrderChannels> channels_ = std::make_shared<ReplyOrderChannels>();
};

// One call and the objects to look at in its reply. A pointer such as "/files/0" names the first
// element of the list under "files".
struct OrderCase {
  const char* command;
  const char* args;
  // JSON pointer into the reply ("" is the reply itself) and its keys.
  std::vector<std::pair<std::string, Keys>> objects;
};

// These lists are copied into kOrderCases during start-up. Constants in one source file are
// initialized from top to bottom, so they must stay above it.
const Keys kFileStat{"size", "mtime"};
const Keys kSharedEntry{"id",        "sha256",      "name",      "size",  "mime", "note",
                        "createdAt", "sessionFile", "sessionId", "title", "cwd",  "toolCallId"};
const Keys kUsage{"bytes", "files"};

// The rows run from top to bottom against one fixture, so each sees what earlier rows left behind,
// such as the b.txt of fs_write_checked or the shell started by pty_spawn. A list reply is checked
// by its first element, which is why the fixture holds at least one grant, file and shared entry.
const std::vector<OrderCase> kOrderCases{
    {"brel_paths",
     "{}",
     {{"",
       {"home", "agentDir", "sessionsDir", "configYml", "userMcpJson", "appDataDir", "chatRoot"}}}},
    {"brel_cli", R"({"args": ["usage", "--json"]})", {{"", {"code", "stdout", "stderr"}}}},
    {"brel_info", "{}", {{"", {"path", "version", "semver", "agentDir"}}}},
    {"approval_grants_list", "{}", {{"/0", {"key", "tool", "tier", "subject", "approvedAt"}}}},
    {"fs_list",
     R"({"dir": "{work}", "showHidden": true})",
     {{"/0", {"name", "path", "isDir", "size", "mtime", "ignored"}}}},
    {"fs_read", R"({"path": "{work}/a.txt"})", {{"", {"text", "size", "binary", "tooLarge"}}}},
    {"fs_read_bytes",
     R"({"path": "{work}/a.txt", "maxBytes": 100})",
     {{"", {"base64", "size", "mtime"}}}},
    {"fs_stat", R"({"path": "{work}/a.txt"})", {{"", kFileStat}}},
    {"fs_stat_many", R"({"paths": ["{work}/a.txt"]})", {{"/0", kFileStat}}},
    {"fs_write_checked",
     R"({"path": "{work}/b.txt", "text": "x", "expectedMtime": 1})",
     {{"", {"conflict", "mtime"}}}},
    {"git_status",
     R"({"root": "{work}"})",
     {{"", {"branch", "ahead", "behind", "files"}}, {"/files/0", {"path", "status", "staged"}}}},
    {"remote_relay_get", "{}", {{"", {"url", "configured"}}}},
    {"remote_mode_get",
     "{}",
     {{"", {"mode", "ownServer", "tunnel"}}, {"/tunnel", {"state", "host", "error", "expired"}}}},
    {"shared_files_list", "{}", {{"/0", kSharedEntry}}},
    {"shared_files_usage", "{}", {{"", kUsage}}},
    {"notify_list", "{}", {{"", {"items", "theme"}}}},
    {"setup_status",
     "{}",
     {{"", {"done", "appRoot", "windows"}},
      {"/windows", {"found", "root", "agentDir", "binary", "version"}}}},
    {"update_state", "{}", {{"", {"phase", "current", "installable", "reason"}}}},
    {"pty_spawn",
     R"({"id": "order", "cwd": "{work}", "cols": 80, "rows": 24, "shell": "/bin/sh",
         "onEvent": {"__kestrunChannel": 1}})",
     {{"", {"pid", "shell"}}}},
    // Last: it empties the store the earlier rows read.
    {"shared_files_clear", "{}", {{"", kUsage}}},
};

TEST_F(ReplyFixture, EveryReplyKeepsItsDeclaredKeyOrder) {
  for (const auto& c : kOrderCases) {
    SCOPED_TRACE(c.command);
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.handled);
    // A command that fails is reported with its error and the table goes on, so one run shows
    // every broken row. An unhandled command ends the test instead.
    if (!a.ok) {
      ADD_FAILURE() << a.text;
      continue;
    }
    for (const auto& [pointer, keys] : c.objects) {
      // Whole lists are compared, so an extra or missing key fails just as a swapped one does.
      EXPECT_EQ(keys_at(a.text, pointer), keys) << "at '" << pointer << "' of " << a.text;
    }
  }
  (void)call("pty_kill", R"({"id": "order"})");
}

TEST_F(ReplyFixture, OptionalKeysTakeTheirDeclaredPlace) {
  // A configured relay, and no agent program: the error closes the info.
  ASSERT_TRUE(kestrun::formats::save_relay_info(
      home_ / ".kestrun" / "remote" / "relay.json",
      kestrun::formats::RelayInfo{"https://relay.example/", std::string(64, 'a')}));
  auto relay = call("remote_relay_get", "{}");
  ASSERT_TRUE(relay.ok) << relay.text;
  // Comparing the full text also shows that the second field of RelayInfo is not part of the
  // reply.
  EXPECT_EQ(relay.text, R"({"url":"https://relay.example/","configured":true})");

  // Changed after the dispatcher was built, so brel_info has to look at the variable when it is
  // called. A missing program is still a successful reply, with the problem told under an extra
  // last key.
  env_.set("KESTRUN_BREL_PATH", (tmp_ / "missing").string());
  auto info = call("brel_info", "{}");
  ASSERT_TRUE(info.ok) << info.text;
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas.
  EXPECT_EQ(keys_at(info.text, ""), (Keys{"path", "version", "semver", "agentDir", "error"}));
}

TEST_F(ReplyFixture, WatchMessagesKeepKindBeforePaths) {
  // The reply comes back before the file is written, so the watch is already in place when the
  // change happens. The message arrives on the channel later, which is why the test waits for it.
  auto watch = call("fs_watch", R"({"root": "{work}", "onEvent": {"__kestrunChannel": 2}})");
  ASSERT_TRUE(watch.ok) << watch.text;
  EXPECT_EQ(keys_at(watch.text, ""), Keys{"watchId"});
  write_file(work_ / "new.txt", "x");
  auto message = channels_->first();
  ASSERT_TRUE(message) << "no watch message";
  EXPECT_EQ(keys_at(*message, ""), (Keys{"kind", "paths"}));
  (void)call("fs_unwatch",
             ordered_json{{"watchId", ordered_json::parse(watch.text)["watchId"]}}.dump());
}

// ---- System errors ----------------------------------------------------------

struct ErrorCase {
  // Used only to label failures; the fault, command and error text make the case.
  const char* name;
  // Puts the fault in place (none: the arguments hold it). The command, its
  // arguments and the whole expected error text have {home}, {work} and
  // {bin} expanded.
  std::function<void(const fs::path& home, const fs::path& work, const fs::path& bin)> fault;
  const char* command;
  const char* args;
  const char* error;
};

// The numbers are Linux errno values. Most messages put the path before the system text, while the
// chat folder cases put it in parentheses and the failed start names only the program.
const std::vector<ErrorCase> kErrorCases{
    {"chat folder blocked by a file (paths)",
     [](const fs::path& home, const fs::path&, const fs::path&) {
       // An empty file sits where the chat folder should be. The expected error is ENOTDIR (20),
       // not the EEXIST a bare mkdir on that path would give.
       write_file(home / ".kestrun" / "chat", "");
     },
     "brel_paths", "{}",
     "não foi possível criar a pasta do Chat ({home}/.kestrun/chat): Not a directory (os error "
     "20)"},
    {"chat folder blocked by a file (spawn)",
     [](const fs::path& home, const fs::path&, const fs::path&) {
       // The same fault as above, reached through a spawn in the "chat" area; both commands must
       // give the same text.
       write_file(home / ".kestrun" / "chat", "");
     },
     "brel_spawn",
     R"({"procId": "p", "cwd": "{work}", "area": "chat", "onEvent": {"__kestrunChannel": 3}})",
     "não foi possível criar a pasta do Chat ({home}/.kestrun/chat): Not a directory (os error "
     "20)"},
    {"agent program not executable (spawn)",
     [](const fs::path&, const fs::path&, const fs::path& bin) {
       // The program is still there but has no execute bit, so the start fails with EACCES (13)
       // rather than with a missing file.
       fs::permissions(bin / "brel", fs::perms::owner_read | fs::perms::owner_write);
     },
     "brel_spawn", R"({"procId": "p", "cwd": "{work}", "onEvent": {"__kestrunChannel": 3}})",
     "falha ao iniciar brel: Permission denied (os error 13)"},
    {"relay.json unreadable",
     [](const fs::path& home, const fs::path&, const fs::path&) {
       // Linux lets a folder be opened for reading and fails only at the read, with EISDIR (21).
       fs::create_directories(home / ".kestrun" / "remote" / "relay.json");
     },
     "remote_relay_get", "{}", "{home}/.kestrun/remote/relay.json: Is a directory (os error 21)"},
    {"missing file read", nullptr, "fs_read", R"({"path": "{work}/none"})",
     "{work}/none: No such file or directory (os error 2)"},
    {"missing folder listed", nullptr, "fs_list", R"({"dir": "{work}/none"})",
     "{work}/none: No such file or directory (os error 2)"},
    {"write under a file", nullptr, "fs_write", R"({"path": "{work}/a.txt/b", "text": "x"})",
     "{work}/a.txt/b: Not a directory (os error 20)"},
};

TEST_F(ReplyFixture, SystemErrorsCarryTheirNumber) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    // A row with nullptr has an empty std::function, and calling that would throw.
    if (c.fault) c.fault(home_, work_, bin_);
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.handled);
    // The checks from here on do not stop the test, so a wrong message still reaches the undo
    // steps below and cannot spoil the rows after it.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, expand(c.error));
    // Undo the fault for the next row.
    std::error_code ec;
    // Runs after every row, whatever its fault was. The error code keeps remove_all and
    // permissions from throwing, and its value is not looked at.
    fs::remove_all(home_ / ".kestrun" / "chat", ec);
    fs::remove_all(home_ / ".kestrun" / "remote" / "relay.json", ec);
    fs::permissions(bin_ / "brel", fs::perms::owner_all, ec);
  }
}

// Calls the file functions directly, without a dispatcher, so their texts are checked before any
// command could add to them.
TEST(SystemErrorText, SettingsAndPrivateFilesCarryTheNumber) {
  TempDir tmp;
  write_file(tmp / "file", "");
  // A private file whose folder cannot be made: a file is in its way.
  auto written = write_private_file(tmp / "file" / "remote" / "mode.json", "{}");
  ASSERT_FALSE(written);
  // write_private_file gives the bare system text without a path, unlike the two settings
  // functions below, which put the path first.
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  auto mode =
      kestrun::formats::write_mode_file(tmp / "file" / "mode.json", 0, kestrun::formats::Mode::Lan);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(),
            (tmp / "file" / "mode.json").string() + ": Not a directory (os error 20)");
  // Removing relay.json when a folder with content sits in its place.
  write_file(tmp / "relay.json" / "x", "");
  // Passing nullopt asks for the file to be removed rather than written.
  auto removed = kestrun::formats::save_relay_info(tmp / "relay.json", std::nullopt);
  ASSERT_FALSE(removed);
  // 39 is the Linux number for ENOTEMPTY; other systems use another one.
  EXPECT_EQ(removed.error(), (tmp / "relay.json").string() + ": Directory not empty (os error 39)");
}

}  // namespace
