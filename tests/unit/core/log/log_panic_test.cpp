/*
 * Checks the records that the facade macro, the panic recorder, the terminate handler, the fatal
 * signal handlers and install leave in app.log. Code that ends the process runs in a forked death
 * test child; the "fast" style forks without starting the program again, so the child inherits the
 * sink and folder made just before, and the parent reads the file once the child is dead. Where a
 * GlobalSink is in place, its writer is disconnected before the fork, so those records have to
 * reach the disk without a writer thread.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "unit/core/log/log_test_util.hpp"

using namespace kestrun;
using log::Level;
using logx_test::GlobalSink;
using logx_test::lines_of;
namespace fs = std::filesystem;

namespace {

// Parses into ordered_json, which keeps the members as written; plain json would sort them and
// hide a wrong order.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const auto rec = nlohmann::ordered_json::parse(line);
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(LogxFacade, FilterByLevelAndTarget) {
  // In these rows warn and error pass for any target, info needs a target that begins with
  // "kestrun", and debug and trace are refused even for the program's own targets. "kest" shows
  // that a mere part of the prefix is not enough for info.
  struct Case {
    Level level;
    const char* target;
    bool written;
  } cases[] = {
      {Level::warn, "kestrun_lib::remote", true},
      {Level::info, "kestrun_lib::remote", true},
      {Level::info, "kestrun_remote::host", true},
      {Level::info, "hyper::client", false},
      {Level::warn, "hyper::client", true},
      {Level::error, "glib", true},
      {Level::debug, "kestrun_lib", false},
      {Level::trace, "kestrun", false},
      {Level::info, "kest", false},
      {Level::warn, "kest", true},
  };
  GlobalSink g;
  for (const auto& c : cases) {
    EXPECT_EQ(log::facade_enabled(c.level, c.target), c.written) << c.target;
    // Refused rows are logged too, so the file shows whether the macro agrees with
    // facade_enabled().
    KLOG_AT(c.level, c.target, std::string("probe ") + c.target);
  }
  auto lines = lines_of(g.flushed_log());
  size_t expected = 0;
  // A bool adds 0 or 1; six of the ten rows are written.
  for (const auto& c : cases) expected += c.written;
  ASSERT_EQ(lines.size(), expected);
  size_t i = 0;
  for (const auto& c : cases) {
    // Refused rows have no line, so i moves on written rows only and stays in step with the file.
    if (!c.written) continue;
    auto rec = nlohmann::json::parse(lines[i++]);
    EXPECT_EQ(rec["level"], log::level_word(c.level));
    EXPECT_EQ(rec["area"], c.target);
  }
}

TEST(LogxFacade, StartRecordHasNoFurtherFields) {
  GlobalSink g;
  // The version is part of the message text and must not become a field of its own.
  KLOG_AT(Level::info, "kestrun_lib", "app.start version=0.26.8");
  auto lines = lines_of(g.flushed_log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]),
            (std::vector<std::string>{"timestamp", "level", "src", "area", "message"}));
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["area"], "kestrun_lib");
  EXPECT_EQ(rec["message"], "app.start version=0.26.8");
}

TEST(LogxPanic, RecordCarriesErrorLocationAndThread) {
  GlobalSink g;
  log::log("info", "engine", "engine.before", {});
  log::record_panic("on main", "src/a.cpp:1");
  // Each thread is joined before the next starts, which fixes the order of the records that the
  // loop below relies on.
  std::thread([] {
    pthread_setname_np(pthread_self(), "worker");
    log::record_panic("named", "src/b.cpp:2");
  }).join();
  // Covers two empty cases at once: an empty error text still gives an "error" member, and a
  // thread that set no name is recorded as "?".
  std::thread([] { log::record_panic("", "src/c.cpp:3"); }).join();

  // Reads the file without flushed_log(), so the records must already be on disk when
  // record_panic() returns.
  auto lines = lines_of(logx_test::read_file(g.app_log()));
  ASSERT_EQ(lines.size(), 4u);
  // The panic record flushes what was queued before it.
  EXPECT_NE(lines[0].find("engine.before"), std::string::npos);
  struct Want {
    const char* error;
    const char* location;
    const char* thread;
  } want[] = {{"on main", "src/a.cpp:1", "main"},
              {"named", "src/b.cpp:2", "worker"},
              {"", "src/c.cpp:3", "?"}};
  for (size_t i = 0; i < 3; ++i) {
    // lines[0] is the record queued before the panics, so row i of the table is line i + 1.
    const std::string& line = lines[i + 1];
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"timestamp", "level", "src", "area",
                                                       "message", "error", "location", "thread"}));
    auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["area"], "panic");
    EXPECT_EQ(rec["message"], "panic");
    EXPECT_EQ(rec["error"], want[i].error);
    EXPECT_EQ(rec["location"], want[i].location);
    EXPECT_EQ(rec["thread"], want[i].thread);
  }
}

TEST(LogxPanic, MissingLogFolderSkipsTheRecord) {
  GlobalSink g;
  // The folder goes while the sink is still in place, and the record must be given up without
  // making app.log anew. LogTempDir's destructor removes with an error_code, so the missing folder
  // does not throw there.
  fs::remove_all(g.dir.path);
  log::record_panic("gone", "src/a.cpp:1");
  EXPECT_FALSE(fs::exists(g.app_log()));
}

TEST(LogxPanicDeathTest, FatalAssertionIsRecordedThenAborts) {
  // The child must share this test's sink and folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  GlobalSink g;
  log::sink()->disconnect();  // no writer thread to fork past
  // The expected location is the line of the EXPECT_DEATH statement, so that statement must stay
  // directly below this one; a line put between them breaks the location check.
  const int line = __LINE__ + 1;
  EXPECT_DEATH(kestrun::panic("bad state"), "thread 'main' panicked at .*\nbad state");
  auto lines = lines_of(logx_test::read_file(g.app_log()));
  ASSERT_EQ(lines.size(), 1u);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["error"], "bad state");
  EXPECT_EQ(rec["location"], "tests/unit/core/log/log_panic_test.cpp:" + std::to_string(line));
  EXPECT_EQ(rec["thread"], "main");
}

TEST(LogxPanicDeathTest, UncaughtExceptionOnAnyThreadIsRecorded) {
  // The child must share this test's sink and folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  GlobalSink g;
  log::sink()->disconnect();
  EXPECT_DEATH(
      {
        log::install_terminate_handler();
        std::thread([] {
          // The name must be set before the throw: the exception leaves the thread's function, so
          // the terminate handler runs on this thread and records its name.
          pthread_setname_np(pthread_self(), "worker");
          throw std::runtime_error("boom");
        }).join();
      },
      "terminate called after throwing.*runtime_error");
  auto lines = lines_of(logx_test::read_file(g.app_log()));
  ASSERT_EQ(lines.size(), 1u);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["area"], "panic");
  EXPECT_EQ(rec["error"], "boom");
  EXPECT_EQ(rec["thread"], "worker");
}

TEST(LogxInstallDeathTest, InstallSetsTheSinkOnceAndOpensTheFacade) {
  GTEST_FLAG_SET(death_test_style, "fast");
  log::testing::replace_sink(nullptr);
  logx_test::LogTempDir first, second;
  // Both installs happen in the child, which leaves the parent without a sink for later tests. The
  // second install also returns true, yet the sink keeps the first folder. std::_Exit passes the
  // verdict out as the exit code and skips exit handlers and static destructors.
  EXPECT_EXIT(
      {
        bool ok = log::install(first.path) && log::install(second.path) &&
                  log::sink()->dir() == first.path;
        KLOG_AT(Level::info, "kestrun_lib", "app.start version=1");
        KLOG_AT(Level::debug, "kestrun_lib", "hidden");
        ok = ok && log::flush_wait(std::chrono::seconds(30));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = lines_of(logx_test::read_file(first.path / "app.log"));
  // The debug line is filtered out, so the start record stands alone.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "app.start version=1");
  EXPECT_EQ(logx_test::read_file(second.path / "app.log"), "");
}

namespace {

// How a child that took a fatal signal ended: by that signal, unless a
// sanitizer's own handler, which ours hands the signal back to, ends it.
struct DiedOf {
  int signal;
  bool operator()(int status) const {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer any end passes except a normal exit with code 0.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
    // The wait status must show death by this very signal; a handler that logged and then called
    // exit() would fail here.
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
#endif
  }
};

// In the child: no core file, then the handlers over the test's folder.
void prepare_crash(const fs::path& dir) {
  // Zero-initialised, so the soft and the hard limit both become 0. An unprivileged process cannot
  // raise its hard limit again, so this belongs in the child and not in the test process.
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
  log::install_fatal_signal_handlers(dir);
}

// Staying out of line keeps the faulting store in a function of the program itself, and volatile
// keeps the compiler from dropping the store.
[[gnu::noinline]] void write_through_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}

}  // namespace

TEST(LogxPanicDeathTest, FatalSignalsLeaveOneRecordThenEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // POSIX signs are reversed, so this zone is 3:30 ahead of UTC. The half hour shows that the
  // signal record's timestamp carries the minutes of the offset too.
  logx_test::LogScopedEnv tz("TZ", "XYZ-3:30");
  struct Case {
    const char* name;
    int signal;
    void (*crash)();
    const char* error;  // the record's error, whole, up to a sender's pid
    bool in_program;    // the location is the program's own code
    const char* thread;
  } cases[] = {
      {"abort", SIGABRT, [] { std::abort(); }, "fatal signal SIGABRT", false, "main"},
      {"null write", SIGSEGV, &write_through_null, "fatal signal SIGSEGV, address 0x0", true,
       "main"},
      {"null write on a named thread", SIGSEGV,
       [] {
         std::thread([] {
           pthread_setname_np(pthread_self(), "worker");
           write_through_null();
         }).join();
       },
       "fatal signal SIGSEGV, address 0x0", true, "worker"},
      // Sent signals, by raise() (a negative code) or by kill() as another
      // process would (code 0): no address, the sender's pid instead.
      {"bus error raised", SIGBUS, [] { raise(SIGBUS); }, "fatal signal SIGBUS, sent by pid ",
       false, "main"},
      {"bus error sent by kill", SIGBUS, [] { kill(getpid(), SIGBUS); },
       "fatal signal SIGBUS, sent by pid ", false, "main"},
      {"arithmetic error sent", SIGFPE, [] { raise(SIGFPE); }, "fatal signal SIGFPE, sent by pid ",
       false, "main"},
      {"illegal instruction sent", SIGILL, [] { raise(SIGILL); },
       "fatal signal SIGILL, sent by pid ", false, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reports a real memory fault itself, before any
    // handler of ours sees it; signals that are only sent still reach ours.
    if (c.in_program) continue;
#endif
    GlobalSink g;
    log::sink()->disconnect();  // no writer thread to fork past
    // Taken in the same zone and the same fixed-width format as the record, so comparing the
    // strings compares the times. All three are cut to milliseconds, hence the checks below allow
    // equality.
    const std::string before = log::format_timestamp(std::chrono::system_clock::now());
    EXPECT_EXIT(
        {
          prepare_crash(g.dir.path);
          c.crash();
        },
        DiedOf{c.signal}, "");
    const std::string after = log::format_timestamp(std::chrono::system_clock::now());
    auto lines = lines_of(logx_test::read_file(g.app_log()));
    ASSERT_EQ(lines.size(), 1u);
    // A signal record has the eight members of a panic record and then "tid".
    EXPECT_EQ(keys_of(lines[0]),
              (std::vector<std::string>{"timestamp", "level", "src", "area", "message", "error",
                                        "location", "thread", "tid"}));
    auto rec = nlohmann::json::parse(lines[0]);
    const std::string timestamp = rec["timestamp"];
    EXPECT_LE(before, timestamp);
    EXPECT_LE(timestamp, after);
    EXPECT_TRUE(timestamp.ends_with("+03:30")) << timestamp;
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["src"], "native");
    EXPECT_EQ(rec["area"], "panic");
    EXPECT_EQ(rec["message"], "panic");
    const std::string error = rec["error"];
    // A sent row ends with the sender's pid: the crashing child's own, which
    // is its main thread's tid.
    const bool sent = std::string_view(c.error).ends_with("pid ");
    // With a child whose tid is 4321, the SIGBUS rows expect "fatal signal SIGBUS, sent by pid
    // 4321"; the other rows must match the table's text whole.
    EXPECT_EQ(error, sent ? c.error + std::to_string(rec["tid"].get<long>()) : c.error);
    const std::string location = rec["location"];
    if (c.in_program) {
      // The location is the program's short name and a hexadecimal offset. The offset changes with
      // each build, so only the part before it is compared.
      EXPECT_TRUE(location.starts_with(std::string(program_invocation_short_name) + "+0x"))
          << location;
    } else {
      EXPECT_EQ(location, "?");
    }
    EXPECT_EQ(rec["thread"], c.thread);
    EXPECT_GT(rec["tid"].get<long>(), 0);
  }
}

// A panic or an uncaught exception is recorded once: the abort that ends it
// adds no record of its own.
TEST(LogxPanicDeathTest, ThePanicsAbortAddsNoRecord) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*fail)();
    const char* error;
  } cases[] = {
      {"panic", [] { kestrun::panic("bad state"); }, "bad state"},
      {"uncaught exception",
       [] {
         log::install_terminate_handler();
         std::thread([] { throw std::runtime_error("boom"); }).join();
       },
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalSink g;
    log::sink()->disconnect();
    // prepare_crash() has to come first: with the SIGABRT handler in place, the abort that follows
    // either failure could add a second record, which is what the line count below rules out.
    EXPECT_EXIT(
        {
          prepare_crash(g.dir.path);
          c.fail();
        },
        DiedOf{SIGABRT}, "");
    auto lines = lines_of(logx_test::read_file(g.app_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["error"], c.error);
  }
}
