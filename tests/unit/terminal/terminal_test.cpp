// Real shells on pseudo-terminals, headless. Output and "exit" are not
// ordered against each other, so no test relies on "data" before "exit".
#include "src/terminal/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::terminal;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An upper limit only: each wait returns as soon as its condition holds, so a passing test does
// not spend this time.
constexpr auto kDeadline = 20s;

// Every message of every channel, by channel id.
class Events final : public kestrun::shell::ChannelSink {
 public:
  // Besides recording, this checks two rules for each message of every test: a data text has at
  // most 3800 bytes, and a channel exits once at most.
  bool deliver(uint64_t channel, uint64_t, std::string message) override {
    auto m = json::parse(message);
    std::lock_guard lock(mu_);
    auto& c = channels_[channel];
    if (m["type"] == "data") {
      EXPECT_LE(m["text"].get<std::string>().size(), 3800u);
      c.text += m["text"].get<std::string>();
    } else {
      EXPECT_FALSE(c.exited) << "a second exit";
      c.exited = true;
      c.code = m["code"];
    }
    // Waiters for different channels share one condition variable, so all are woken and each
    // checks its own channel.
    cv_.notify_all();
    return true;
  }

  // Waits until the channel's output holds `needle`.
  bool wait_text(uint64_t channel, const std::string& needle) {
    // Searches all the text gathered so far, so a needle split over several messages, or one that
    // came before the call, is still found.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline,
                        [&] { return channels_[channel].text.find(needle) != std::string::npos; });
  }
  bool wait_size(uint64_t channel, size_t size) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return channels_[channel].text.size() >= size; });
  }
  // The "exit" code (null when waiting failed); a string when none came.
  json wait_exit(uint64_t channel) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return channels_[channel].exited; })) {
      return "no exit";
    }
    return channels_[channel].code;
  }
  std::string text(uint64_t channel) {
    std::lock_guard lock(mu_);
    return channels_[channel].text;
  }

 private:
  struct Channel {
    std::string text;
    bool exited = false;
    // Kept as JSON because an exit code may be null as well as a number.
    json code;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Channel> channels_;
};

struct Terminals : ::testing::Test {
  kestrun_test::TempDir home;
  kestrun_test::ScopedEnv env;
  PtyRegistry registry;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Starts at 1 because spawn() returns 0 for a failure.
  uint64_t next_channel = 1;

  Terminals() {
    // A quiet shell with nothing of the user's own.
    env.set("HOME", home.path().string()).set("SHELL", "/bin/sh").unset("ENV");
  }
  // Ends the shells a test left running before the members go; after that the environment is
  // restored and the home folder is deleted last.
  ~Terminals() override { registry.kill_all(); }

  kestrun::shell::Channel channel(uint64_t id) { return kestrun::shell::Channel(id, 0, events); }

  // Spawns on a fresh channel; returns its id, or 0 with the failure recorded.
  uint64_t spawn(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24,
                 std::string cwd = "", std::optional<std::string> shell = std::nullopt) {
    if (cwd.empty()) cwd = home.path().string();
    // The number is used up even when the spawn fails, so no two attempts share a channel.
    uint64_t ch = next_channel++;
    auto r = pty_spawn(registry, id, cwd, cols, rows, shell, channel(ch));
    if (!r) {
      ADD_FAILURE() << "pty_spawn " << id << ": " << r.error().message;
      return 0;
    }
    return ch;
  }
  void type(const std::string& id, const std::string& text) {
    auto r = pty_write(registry, id, text);
    // A failed ASSERT returns from type() only; the calling test goes on.
    ASSERT_TRUE(r) << r.error().message;
  }
};

}  // namespace

TEST_F(Terminals, SizeFloorsAtStartAndOnResize) {
  uint64_t tiny = spawn("tiny", 0, 0);
  type("tiny", "echo S$(stty size)E\n");
  // stty prints rows before columns, so this is 2 rows by 10 columns, the smallest size. The
  // terminal also echoes the typed line, but that holds "S$(stty", so only the command's output
  // can match.
  EXPECT_TRUE(events->wait_text(tiny, "S2 10E")) << events->text(tiny);

  // A size exactly at the floor is kept as it is.
  uint64_t exact = spawn("exact", 10, 2);
  type("exact", "echo S$(stty size)E\n");
  EXPECT_TRUE(events->wait_text(exact, "S2 10E")) << events->text(exact);

  uint64_t wide = spawn("wide", 120, 40);
  type("wide", "echo A$(stty size)E\n");
  EXPECT_TRUE(events->wait_text(wide, "A40 120E")) << events->text(wide);
  ASSERT_TRUE(pty_resize(registry, "wide", 5, 1));
  // The letter changes from A to B so that the output from before the resize cannot satisfy this
  // wait.
  type("wide", "echo B$(stty size)E\n");
  EXPECT_TRUE(events->wait_text(wide, "B2 10E")) << events->text(wide);
}

TEST_F(Terminals, TermAndColortermWinOverTheApplicationsValues) {
  env.set("TERM", "dumb").set("COLORTERM", "24bit");
  uint64_t ch = spawn("env");
  type("env", "echo \"T=$TERM C=$COLORTERM.\"\n");
  // The final dot closes the value, so a longer one would not match.
  EXPECT_TRUE(events->wait_text(ch, "T=xterm-256color C=truecolor.")) << events->text(ch);
}

TEST_F(Terminals, AFileOrMissingFolderAsCwdStartsInHome) {
  kestrun_test::TempDir work;
  kestrun_test::write_file(work / "notes.txt", "x");
  // `pwd -P` prints a path free of symbolic links, so the expected one is resolved the same way in
  // case the temporary folder is reached through a link.
  const std::string home_text = std::filesystem::canonical(home.path()).string();
  uint64_t file = spawn("file", 80, 24, (work / "notes.txt").string());
  uint64_t missing = spawn("missing", 80, 24, (work / "gone").string());
  uint64_t folder = spawn("folder", 80, 24, work.path().string());
  for (const char* id : {"file", "missing", "folder"}) type(id, "echo \"P=$(pwd -P).\"\n");
  EXPECT_TRUE(events->wait_text(file, "P=" + home_text + ".")) << events->text(file);
  EXPECT_TRUE(events->wait_text(missing, "P=" + home_text + ".")) << events->text(missing);
  EXPECT_TRUE(
      events->wait_text(folder, "P=" + std::filesystem::canonical(work.path()).string() + "."))
      << events->text(folder);
}

TEST_F(Terminals, ExitStatusReachesTheChannelAndFreesTheId) {
  uint64_t ch = spawn("t1");
  type("t1", "exit 3\n");
  // Waiting for the exit first makes the registry checks below certain rather than a matter of
  // timing.
  EXPECT_EQ(events->wait_exit(ch), json(3));
  // The id is unregistered before "exit" is sent.
  EXPECT_FALSE(registry.contains("t1"));
  auto write = pty_write(registry, "t1", "echo\n");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "terminal 't1' não existe");
  auto resize = pty_resize(registry, "t1", 80, 24);
  ASSERT_FALSE(resize);
  EXPECT_EQ(resize.error().message, "terminal 't1' não existe");
  // The same id can be used again.
  uint64_t again = spawn("t1");
  type("t1", "exit 0\n");
  EXPECT_EQ(events->wait_exit(again), json(0));
}

TEST_F(Terminals, KillAnswersAtOnceFreesTheIdAndReportsCodeOne) {
  uint64_t ch = spawn("k");
  pty_kill(registry, "k");
  EXPECT_FALSE(registry.contains("k"));  // free at once, before the shell ends
  auto write = pty_write(registry, "k", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "terminal 'k' não existe");
  pty_kill(registry, "k");      // a second kill does nothing
  pty_kill(registry, "never");  // nor does an unknown id
  // A shell ended by a hang-up has no exit status of its own and is reported as code 1.
  EXPECT_EQ(events->wait_exit(ch), json(1));
}

// pty_kill frees the id before the shell has ended: a new terminal with the
// same id must survive the old shell's exit. Taking the old session out and
// ending it only after the new spawn holds that order every time.
TEST_F(Terminals, TheOldShellsExitLeavesANewTerminalWithItsIdAlone) {
  uint64_t old_channel = spawn("reused");
  auto old_session = registry.remove("reused");
  ASSERT_TRUE(old_session);
  uint64_t new_channel = spawn("reused");
  auto new_session = registry.find_terminal("reused");
  ASSERT_TRUE(new_session);
  ASSERT_NE(new_session->get(), old_session.get());

  old_session->hang_up();
  // An ended shell's id is unregistered before its "exit" is sent, so once this arrives the old
  // session's cleanup is over and the lookup below is conclusive.
  EXPECT_EQ(events->wait_exit(old_channel), json(1));
  auto still = registry.find_terminal("reused");
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_EQ(still->get(), new_session->get());
  // The shell computes 42 itself. The echoed input reads "new-$((40+2))", so "new-42" proves that
  // the new shell is alive and answering.
  type("reused", "echo new-$((40+2))\n");
  EXPECT_TRUE(events->wait_text(new_channel, "new-42")) << events->text(new_channel);
}

TEST_F(Terminals, ADuplicateIdIsRefusedAndTheFirstKeepsWorking) {
  uint64_t first = spawn("dup");
  // Channel 99 is used nowhere else in this test, so any text on it would come from the refused
  // spawn.
  auto second = pty_spawn(registry, "dup", home.path().string(), 80, 24, std::nullopt, channel(99));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "terminal 'dup' já existe");
  EXPECT_EQ(registry.size(), 1u);
  type("dup", "echo still-$((40+2))\n");
  EXPECT_TRUE(events->wait_text(first, "still-42")) << events->text(first);
  EXPECT_EQ(events->text(99), "");
}

TEST_F(Terminals, KillAllEndsEveryShellAndFreesEveryIdOnReturn) {
  std::vector<uint64_t> channels;
  for (const char* id : {"a", "b", "c"}) channels.push_back(spawn(id));
  pty_kill_all(registry);
  EXPECT_EQ(registry.size(), 0u);
  // Only the ids are free when pty_kill_all returns; the exits may still be on their way, so each
  // is waited for.
  for (uint64_t ch : channels) EXPECT_EQ(events->wait_exit(ch), json(1));
  pty_kill_all(registry);  // nothing left: still fine
}

TEST_F(Terminals, AShellThatCannotStartIsReportedAndNothingRegistered) {
  // The SHELL value is accepted without being on the system's list, so this gets past the shell
  // rules and fails at the start itself.
  env.set("SHELL", (home / "no-such-shell").string());
  auto r = pty_spawn(registry, "x", home.path().string(), 80, 24, std::nullopt, channel(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "falha ao iniciar " + (home / "no-such-shell").string() +
                                   ": No such file or directory (os error 2)");
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Terminals, ConcurrentWritesArriveUnmixed) {
  // A "shell" that echoes its input back byte for byte.
  auto echo = home / "echo-shell";
  // Raw mode without echo is set before READY is printed, so input sent after READY comes back
  // once and unchanged. `exec` then puts cat in the shell's place.
  kestrun_test::write_file(echo, "#!/bin/sh\nstty raw -echo\nprintf READY\nexec cat\n");
  ::chmod(echo.c_str(), 0755);
  env.set("SHELL", echo.string());
  uint64_t ch = spawn("cat");
  ASSERT_TRUE(events->wait_text(ch, "READY"));
  constexpr int kWriters = 8;
  constexpr size_t kEach = 3000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Each writer sends 3000 copies of its own letter, 'a' to 'h', in a single call.
      auto r = pty_write(registry, "cat", std::string(kEach, static_cast<char>('a' + i)));
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  for (auto& t : writers) t.join();
  // The 5 is the length of "READY", so the wait is for 5 + 8 × 3000 = 24005 bytes; substr(5) then
  // removes the marker.
  ASSERT_TRUE(events->wait_size(ch, 5 + kWriters * kEach));
  std::string out = events->text(ch).substr(5);
  ASSERT_EQ(out.size(), kWriters * kEach);
  // The writers may finish in any order, but each block of 3000 must hold a single letter; a write
  // broken up by another would mix two.
  for (size_t at = 0; at < out.size(); at += kEach) {
    EXPECT_EQ(out.substr(at, kEach), std::string(kEach, out[at])) << "block at " << at;
  }
  EXPECT_TRUE(pty_write(registry, "cat", ""));  // empty input is fine
}

TEST_F(Terminals, SpawnAndExitAreLogged) {
  auto sink = log::LogSink::open(home / "logs");
  ASSERT_TRUE(sink);
  // Sends the log to this test's own folder, so that the file read below holds its records.
  log::testing::replace_sink(std::move(*sink));
  auto r = pty_spawn(registry, "logged", home.path().string(), 80, 24, std::nullopt, channel(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->begin().key(), "pid");
  EXPECT_EQ((*r)["shell"], "/bin/sh");
  type("logged", "exit 4\n");
  EXPECT_EQ(events->wait_exit(1), json(4));
  // The file is read only after the flush, since records still queued would be missing from it.
  ASSERT_TRUE(log::flush_wait(5s));
  std::ifstream in(home / "logs" / "app.log");
  std::optional<json> spawned, exited;
  for (std::string line; std::getline(in, line);) {
    auto record = json::parse(line);
    if (record["message"] == "pty.spawn") spawned = record;
    if (record["message"] == "pty.exit") exited = record;
  }
  // Taken out before the asserts below, which leave the test when they fail and would otherwise
  // pass this sink on to later tests.
  log::testing::replace_sink(nullptr);
  ASSERT_TRUE(spawned);
  EXPECT_EQ((*spawned)["area"], "terminal");
  EXPECT_EQ((*spawned)["level"], "info");
  EXPECT_EQ((*spawned)["id"], "logged");
  EXPECT_EQ((*spawned)["pid"].dump(), (*r)["pid"].dump());
  EXPECT_EQ((*spawned)["shell"], "/bin/sh");
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["code"], 4);
  EXPECT_EQ((*exited)["id"], "logged");
}

TEST(ShellKiller, NeverSignalsAProcessThatReusedThePid) {
  // The killer's shell has ended and been reaped; a live process stands in
  // for a newer one that got its pid.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  // Opened before waitpid: until it is reaped, the ended child keeps its pid, so the descriptor is
  // sure to refer to that process and not to a later one.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ended, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  pid_t newer = ::fork();
  if (newer == 0) {
    ::pause();
    ::_exit(0);
  }
  // The descriptor names the ended process and the number names the live one, just as after a
  // reuse. A killer that signalled by number would hit the live process.
  ShellKiller killer(kestrun::UniqueFd(pidfd), newer);
  auto r = killer.hang_up();
  ASSERT_FALSE(r);
  // The error comes back as a plain errno value; ESRCH says that the descriptor's process is gone.
  EXPECT_EQ(r.error(), ESRCH);
  ::kill(newer, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(newer, &status, 0), newer);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The default action of SIGHUP would have ended the child first, so dying of the test's own
  // SIGTERM shows that no hang-up reached it.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);  // not SIGHUP
}

TEST(TerminalCommands, RunHeadlessThroughTheDispatcher) {
  kestrun_test::TempDir home;
  kestrun_test::ScopedEnv env;
  env.set("HOME", home.path().string()).set("SHELL", "/bin/sh").unset("ENV");
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  commands::register_managed_states(*states);
  auto d = commands::Dispatcher::with_all_commands(commands::make_context(states, nullptr));
  auto events = std::make_shared<Events>();
  // Makes a channel for whichever id the arguments name, so {"__kestrunChannel", 5} leads to
  // channel 5 of `events`.
  auto channels = [events](uint64_t id) -> std::optional<kestrun::shell::Channel> {
    return kestrun::shell::Channel(id, 0, events);
  };
  auto call = [&](const char* name, json args) {
    return kestrun_test::invoke(*d, name, kestrun::shell::CallBody::json(std::move(args)),
                                channels);
  };
  // A null shell asks for the default, which is the SHELL set above. The zero sizes are raised to
  // the floor, 10 columns by 2 rows.
  auto spawned = call("pty_spawn", {{"id", "t"},
                                    {"cwd", home.path().string()},
                                    {"cols", 0},
                                    {"rows", 0},
                                    {"shell", nullptr},
                                    {"onEvent", {{"__kestrunChannel", 5}}}});
  ASSERT_TRUE(spawned.ok) << spawned.text;
  auto reply = nlohmann::ordered_json::parse(spawned.text);
  EXPECT_EQ(reply.begin().key(), "pid");
  EXPECT_EQ(reply["shell"], "/bin/sh");
  EXPECT_TRUE(reply["pid"].is_number_unsigned());

  auto resized = call("pty_resize", {{"id", "t"}, {"cols", 30}, {"rows", 7}});
  // Commands without a result answer with the JSON text "null", not with an empty reply.
  EXPECT_TRUE(resized.ok && resized.text == "null") << resized.text;
  auto written = call("pty_write", {{"id", "t"}, {"data", "echo S$(stty size)E\n"}});
  EXPECT_TRUE(written.ok && written.text == "null") << written.text;
  // 7 rows by 30 columns differs from the size at the start, so this also proves that the resize
  // reached the terminal.
  EXPECT_TRUE(events->wait_text(5, "S7 30E")) << events->text(5);

  // -1 does not fit an unsigned 16-bit size, so the call is refused while its arguments are read,
  // with the argument and command named in the error.
  auto bad = call("pty_resize", {{"id", "t"}, {"cols", -1}, {"rows", 7}});
  EXPECT_EQ(bad.text,
            "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, "
            "expected u16");
  auto refused = call("pty_spawn", {{"id", "u"},
                                    {"cwd", "/"},
                                    {"cols", 0},
                                    {"rows", 0},
                                    {"shell", "/usr/local/bin/not-a-shell"},
                                    {"onEvent", {{"__kestrunChannel", 6}}}});
  EXPECT_EQ(refused.text,
            "o shell '/usr/local/bin/not-a-shell' não é permitido; use o shell "
            "padrão ou um instalado no sistema");

  auto killed = call("pty_kill", {{"id", "t"}});
  EXPECT_TRUE(killed.ok && killed.text == "null") << killed.text;
  EXPECT_EQ(events->wait_exit(5), json(1));
  auto all = call("pty_kill_all", json::object());
  EXPECT_TRUE(all.ok && all.text == "null") << all.text;
  // The id is already free, so a write through the dispatcher gives the registry's own error text.
  auto gone = call("pty_write", {{"id", "t"}, {"data", "x"}});
  EXPECT_EQ(gone.text, "terminal 't' não existe");
}
