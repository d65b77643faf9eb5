/*
 * Starts real shell commands and small tools to pin down how child processes are run, limited in
 * time, signalled and reaped. The first group goes through run_with_timeout, which returns the
 * collected output and exit code, or an error text if the start fails or the limit passes. The
 * second group mostly holds the handle from spawn_child and drives pipes, wait, try_wait and kill
 * itself. Several tests change state of the whole test process or thread (environment, SIGPIPE
 * disposition, signal mask, open descriptors) before the start, because that is what a child would
 * inherit. The checks read /proc, so they need Linux.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process/child.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace std::chrono_literals;
using kestrun_test::TempDir;

namespace {
// The whole script travels as one argument after -c, so the shell, not ChildCommand, interprets
// its quotes, pipes and redirections.
ChildCommand sh(std::string script) {
  ChildCommand cmd{.program = "sh"};
  cmd.arg("-c").arg(std::move(script));
  return cmd;
}

// A sleep of about `seconds` whose argument no other process carries
// ("30.<our pid><n>"), so that it can be found again without its pid.
std::string marked_seconds(int seconds) {
  // The pid separates test processes running side by side, and the counter separates calls within
  // one. With pid 412 the first call for 30 gives "30.4121", which sleep still reads as a little
  // over 30 seconds.
  static int n = 0;
  return std::to_string(seconds) + "." + std::to_string(::getpid()) + std::to_string(++n);
}

// Whether a live process has `arg` among its arguments (a reaped or zombie
// one has none).
bool running_with_argument(const std::string& arg) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, or processes that end during the scan, fail to
    // open. The string is then empty and the loop below is skipped.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; at < cmdline.size();) {
      // Arguments in cmdline are separated by NUL bytes. For "sleep\0" followed by "30.4121\0" the
      // first piece spans 0 to 5 and the next starts at 6. Whole pieces are compared, so a longer
      // argument that merely contains the mark does not count.
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, arg) == 0) return true;
      at = end + 1;
    }
  }
  return false;
}
}  // namespace

TEST(RunWithTimeout, CapturesOutputAndExitCode) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code;
  };
  // The byte 0xFF (octal 377) is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF
  // BD. The expected text is split before "b" because b is a hex digit and would otherwise be read
  // as part of the \xBD escape.
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0},
      {"exit 3", "", "", 3},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b",
       "", 0},
      // Standard input is the null device: end of input at once.
      {"cat; echo done", "done\n", "", 0},
  };
  for (const auto& c : cases) {
    auto cmd = sh(c.script);
    auto r = run_with_timeout(cmd, 10s);
    // ASSERT rather than EXPECT, since the lines after it dereference r and a failed result holds
    // no output.
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
  }
}

TEST(RunWithTimeout, KillsASleeperAtTheLimit) {
  // The mark is longer than the limit by far, so a sleep that is still found afterwards was left
  // running and did not end by itself.
  const std::string mark = marked_seconds(30);
  ChildCommand cmd{.program = "sleep", .args = {mark}};
  auto r = run_with_timeout(cmd, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "comando excedeu o tempo limite de 1500 ms");
  EXPECT_FALSE(running_with_argument(mark)) << "the child is killed and reaped";
}

TEST(RunWithTimeout, LimitInWholeMilliseconds) {
  // The limit is reported in whole milliseconds, cut off and not rounded: 999,999 ns is one
  // nanosecond short of 1 ms and reads "0 ms". A zero limit still yields the timeout error, not a
  // start error.
  for (auto [limit, text] : {std::pair{std::chrono::nanoseconds(0), "0 ms"},
                             std::pair{std::chrono::nanoseconds(999'999), "0 ms"}}) {
    const std::string mark = marked_seconds(5);
    ChildCommand cmd{.program = "sleep", .args = {mark}};
    auto r = run_with_timeout(cmd, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("comando excedeu o tempo limite de ") + text);
    EXPECT_FALSE(running_with_argument(mark));
  }
}

TEST(RunWithTimeout, OneMegabyteOfOutput) {
  // Both amounts exceed the usual 64 KiB pipe buffer on Linux, so the two pipes must be drained
  // while the child runs. If they were read after its exit, or one after the other, the child
  // would block in write until the limit.
  auto cmd =
      sh("head -c 1048576 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  auto r = run_with_timeout(cmd, 20s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string(1048576, 'a'));
  EXPECT_EQ(r->err, std::string(300000, 'b'));
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunWithTimeout, MissingProgram) {
  ChildCommand cmd{.program = "kestrun-no-such-program"};
  auto r = run_with_timeout(cmd, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "falha ao iniciar kestrun-no-such-program: No such file or directory (os error 2)");

  TempDir dir;
  // The program exists here but the working folder does not. The system error is the same ENOENT,
  // and the text names the program, not the folder.
  auto in_missing = sh("true");
  in_missing.cwd = dir / "gone";
  r = run_with_timeout(in_missing, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "falha ao iniciar sh: No such file or directory (os error 2)");
}

TEST(RunWithTimeout, NoExitCodeAfterASignal) {
  // $$ is the shell's own pid, so the shell kills itself after printing. That still counts as a
  // finished run: r holds a value with the output, and just the exit code is absent.
  auto cmd = sh("echo before; kill -KILL $$");
  auto r = run_with_timeout(cmd, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "before\n");
  EXPECT_FALSE(r->exit_code.has_value());
}

TEST(RunWithTimeout, GrandchildHoldingThePipeDoesNotHoldTheCall) {
  // The shell ends at once; the sleep it leaves behind keeps stdout open.
  auto cmd = sh("sleep 60 & echo $!");
  auto start = std::chrono::steady_clock::now();
  auto r = run_with_timeout(cmd, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  // The shell printed the pid of its background sleep, and stoi stops at the newline. The sleep is
  // no direct child of this process, so it is ended by pid instead of being left for a minute.
  pid_t grandchild = std::stoi(r->out);
  EXPECT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_LT(took, 10s);  // far below the grandchild's 60 s
}

TEST(RunWithTimeout, WorkingFolderAndEnvironment) {
  TempDir dir;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_TEST_INHERITED", "kept").set("KESTRUN_TEST_DROPPED", "x");
  auto cmd =
      sh("pwd; echo \"$KESTRUN_TEST_SET|$KESTRUN_TEST_INHERITED|${KESTRUN_TEST_DROPPED-unset}\"");
  cmd.cwd = dir.path();
  // Setting a name twice keeps the later value. In the script, ${NAME-unset} prints "unset" for an
  // absent variable but nothing for an empty one, so the test tells removal from blanking.
  cmd.set_env("KESTRUN_TEST_SET", "first").set_env("KESTRUN_TEST_SET", "second");
  cmd.remove_env("KESTRUN_TEST_DROPPED");
  auto r = run_with_timeout(cmd, 10s);
  ASSERT_TRUE(r) << r.error();
  // The temporary folder may lie behind a symbolic link, so the expected path is resolved before
  // it is compared with what pwd prints.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\nsecond|kept|unset\n");
}

TEST(SpawnChild, PipesProcessGroupAndWait) {
  // Field 5 of /proc/<pid>/stat is the process group id. Cutting at spaces works because the
  // command name, field 2, is "(sh)" and has no space in it.
  ChildCommand cmd{.program = "sh",
                   .args = {"-c", "read line; echo \"got $line\"; cut -d' ' -f5 /proc/$$/stat"}};
  cmd.stdin_mode = cmd.stdout_mode = ChildStdio::Pipe;
  cmd.new_process_group = true;
  auto child = spawn_child(cmd);
  ASSERT_TRUE(child) << child.error();
  std::string line = "hello\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), line.data(), line.size()), (ssize_t)line.size());
  // Closing the write end gives the child end of input. Its output is then read to the end before
  // wait, so it cannot be stuck on a full pipe while being waited for.
  child->stdin_pipe.reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // "got hello\n" is 10 bytes long, so the group id starts at offset 10.
  EXPECT_EQ(out.substr(0, 10), "got hello\n");
  // The child leads its own group.
  EXPECT_EQ(std::stoi(out.substr(10)), child->pid());
  // Once reaped, the status is kept and signalling does nothing.
  auto again = child->try_wait();
  // Two layers are checked: the call worked, and it has a status to give.
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->success());
  EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(SpawnChild, ChildDoesNotInheritIgnoredSigpipe) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so without a reset in
  // the child SIGPIPE would remain ignored there.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  ChildCommand cmd{.program = "sh", .args = {"-c", "grep SigIgn /proc/self/status"}};
  auto r = run_with_timeout(cmd, 10s);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The old disposition is restored before this check, because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(r) << r.error();
  // SIGPIPE is signal 13: bit 12 of the ignored mask.
  unsigned long long mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u);
}

// The child starts with no signal blocked, even when the thread starting it
// blocks some, and without the descriptors this process opened without
// close-on-exec.
TEST(SpawnChild, NoBlockedSignalAndNoStrayDescriptor) {
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Descriptors 0 to 2 are the standard streams, which the child has in its own right, so they
  // would prove nothing.
  ASSERT_GE(stray, 3);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  // grep leaves its signal mask as it found it (a shell might clear it).
  ChildCommand grep{.program = "grep", .args = {"SigBlk", "/proc/self/status"}};
  auto mask = run_with_timeout(grep, 10s);
  auto probe = sh("test -e /proc/$$/fd/" + std::to_string(stray) + " && echo open || echo closed");
  auto fds = run_with_timeout(probe, 10s);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  // Both results are checked after the mask is restored and the descriptor closed, so an early
  // return cannot leak either into later tests.
  ASSERT_TRUE(mask) << mask.error();
  ASSERT_TRUE(fds) << fds.error();
  EXPECT_EQ(std::stoull(mask->out.substr(mask->out.find(':') + 1), nullptr, 16), 0u) << mask->out;
  EXPECT_EQ(fds->out, "closed\n");
}

TEST(SpawnChild, KillEndsOnlyTheChild) {
  ChildCommand cmd{.program = "sleep", .args = {"30"}};
  auto child = spawn_child(cmd);
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // try_wait does not block: for a running child the call succeeds and the inner optional is
  // empty.
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(child->kill(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  // A child ended by a signal has no exit code, and the signal number is reported in its place.
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
}

namespace {
// Reads the answer through the untyped pointer. The hook stores just the address of c.answer, so
// that Case must outlive the start.
int pre_exec_answer(const void* data) {
  return *static_cast<const int*>(data);
}
}  // namespace

// The step before the program starts can let it go on, fail the start with a
// system error, or refuse it with its own text.
TEST(SpawnChild, PreExecHookDecidesTheStart) {
  struct Case {
    int answer;
    std::optional<std::string> error;
  };
  // 0 lets sh run and exit with 5, a positive errno becomes the system's error text, and -1
  // selects the text stored in the hook.
  for (const Case& c : {Case{0, std::nullopt}, Case{EACCES, "Permission denied (os error 13)"},
                        Case{-1, "refused by the hook"}}) {
    SCOPED_TRACE(c.answer);
    ChildCommand cmd = sh("exit 5");
    cmd.pre_exec = PreExecHook{&pre_exec_answer, &c.answer, "refused by the hook"};
    auto child = spawn_child(cmd);
    if (!c.error) {
      ASSERT_TRUE(child) << child.error();
      auto status = child->wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 5);
    } else {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error(), *c.error);
    }
  }
}
