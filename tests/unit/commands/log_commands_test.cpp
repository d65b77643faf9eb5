/*
 * Exercises the log module's append, folder and tail calls, through both its own functions and the
 * command wrapper that takes a call body. Tests that need a sink build a GlobalSink first, then
 * append through it or write its app log file directly, and read the result back with a tail.
 * Engine logs take another path: they are looked up by process id in the logs folder under
 * KESTRUN_CONFIG_DIR and work with the sink set to null. Error messages are compared as whole
 * strings, so a change of wording there breaks these tests.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "shell/bridge/bridge.hpp"
#include "src/commands/log_commands.hpp"
#include "unit/core/log/log_test_util.hpp"

using namespace kestrun;
using logx_test::GlobalSink;
using logx_test::LogScopedEnv;
using logx_test::LogTempDir;
using logx_test::read_file;
using logx_test::write_file;
namespace fs = std::filesystem;

namespace {

// A failed tail is recorded with its message and turned into an empty text, so a table loop goes
// on to its next row.
std::string tail_text(std::optional<uint32_t> pid, uint32_t max) {
  auto r = log::log_tail(pid, max);
  EXPECT_TRUE(r) << r.error().message;
  return r ? r->get<std::string>() : std::string();
}

// Sets access and modification time to whole seconds, so the order of files does not depend on how
// fast they were written. ASSERT_EQ needs a void function and leaves only this helper, not the
// calling test.
void set_mtime(const fs::path& p, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(LogxCommands, WithoutSink) {
  log::testing::replace_sink(nullptr);
  // Without a sink an append still succeeds and the text is lost, while the calls that need the
  // folder or the file report an error.
  EXPECT_TRUE(log::log_append("dropped\n"));
  EXPECT_EQ(log::logs_dir().error().message, "log não iniciado");
  EXPECT_EQ(log::log_tail(std::nullopt, 10).error().message, "log não iniciado");
}

TEST(LogxCommands, AppendLimitEncodingAndNewlineRule) {
  GlobalSink g;
  // The line feed brings this to exactly kAppendLimitBytes, the largest batch accepted. One more
  // byte makes the 262145 named in the error, so the limit is 262144.
  std::string at_limit(log::kAppendLimitBytes - 1, 'a');
  at_limit += '\n';
  EXPECT_TRUE(log::log_append(at_limit));
  auto over = log::log_append(at_limit + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "lote de log grande demais (262145 bytes)");
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_EQ(log::log_append("bad \xff\n").error().message, "lote de log não é UTF-8");
  auto json_body = kestrun::shell::CallBody::json({{"text", "x\n"}});
  EXPECT_EQ(kestrun::commands::log_append(json_body).error().message,
            "log_append espera corpo bruto");

  // A batch that does not end in a line feed gets one, and that includes the empty batch: it adds
  // the lone "\n" expected right after at_limit. The batch ending in "lines\n" gains nothing, and
  // the three refused calls leave no trace.
  EXPECT_TRUE(log::log_append(""));
  EXPECT_TRUE(log::log_append("no newline"));
  EXPECT_TRUE(kestrun::commands::log_append(kestrun::shell::CallBody::raw("two\nlines\n")));
  EXPECT_EQ(g.flushed_page_text(), at_limit + "\nno newline\ntwo\nlines\n");
}

TEST(LogxCommands, LogsDirNamesTheSinkFolder) {
  GlobalSink g;
  EXPECT_EQ(*log::logs_dir(), g.dir.path.string());
}

TEST(LogxCommands, TailOfTheAppLog) {
  GlobalSink g;
  // 300 bytes: ten lines of 30.
  std::string content;
  for (int i = 0; i < 10; ++i) {
    content.append(29, static_cast<char>('0' + i));
    content += '\n';
  }
  ASSERT_TRUE(log::log_append(content));
  // With 300 bytes, a maximum of 299 starts at byte 1, inside the first line, so the text begins
  // after that line's feed, at byte 30. A maximum of 45 starts at byte 255, inside the ninth line,
  // and leaves only the tenth, from byte 270.
  struct Case {
    uint32_t max;
    std::string expected;
  } cases[] = {
      {0, ""},
      {300, content},
      {5000000, content},
      {299, content.substr(30)},  // starts after the first line feed
      {45, content.substr(270)},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_text(std::nullopt, c.max), c.expected) << c.max;
}

TEST(LogxCommands, TailCapsAtOneMebibyteAndCutsTheFirstLine) {
  GlobalSink g;
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) {
    content += "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
  }
  // Written straight to the file, since a single append could not carry 3 MiB. The request of
  // 5000000 exceeds the file too, so only the cap can shorten the result.
  write_file(g.app_log(), content);
  std::string tail = content.substr(content.size() - log::kTailCapBytes);
  std::string expected = tail.substr(tail.find('\n') + 1);
  EXPECT_EQ(tail_text(std::nullopt, 5000000), expected);
}

TEST(LogxCommands, TailDecodingAndLinelessText) {
  GlobalSink g;
  // The first row has no line feed in its last ten bytes, so nothing is cut. In the second, five
  // of seven bytes start at the lone 0xa9, which is dropped with its line. In the third that byte
  // has no line feed after it and becomes U+FFFD.
  struct Case {
    std::string content;
    uint32_t max;
    std::string expected;
  } cases[] = {
      {std::string(1000, 'z'), 10, std::string(10, 'z')},
      {"x\xc3\xa9\nabc", 5, "abc"},  // the broken character goes with the cut line
      {"xx\xc3\xa9", 1, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    write_file(g.app_log(), c.content);
    EXPECT_EQ(tail_text(std::nullopt, c.max), c.expected);
  }
}

TEST(LogxCommands, EngineLogChoice) {
  LogTempDir cfg;
  LogScopedEnv env("KESTRUN_CONFIG_DIR", cfg.path.string());
  log::testing::replace_sink(nullptr);  // engine logs do not need the sink
  const std::string missing = "nenhum log do motor para o processo 4242";
  EXPECT_EQ(log::log_tail(4242, 100).error().message, missing);

  fs::path logs = cfg.path / "logs";
  fs::create_directories(logs);
  // 14242 ends in 4242, so the id must match as a whole part between dots, not as a mere ending.
  write_file(logs / "brel.x.14242.log", "other process\n");
  write_file(logs / "other.4242.log", "not an engine log\n");
  EXPECT_EQ(log::log_tail(4242, 100).error().message, missing);

  write_file(logs / "brel.4242.log", "oldest\n");
  write_file(logs / "brel.b.4242.log", "newest\n");
  write_file(logs / "brel.a.4242.log", "middle\n");
  // The other process gets the newest time of all, so a loose match on the id would pick it and
  // fail the test.
  set_mtime(logs / "brel.x.14242.log", 5000);
  set_mtime(logs / "brel.4242.log", 1000);
  set_mtime(logs / "brel.b.4242.log", 3000);
  set_mtime(logs / "brel.a.4242.log", 2000);
  EXPECT_EQ(tail_text(4242, 100), "newest\n");

  // Equal times: the one listed later wins.
  set_mtime(logs / "brel.a.4242.log", 3000);
  // The listing order of a folder is unspecified, so the test lists it the same way and keeps
  // whichever of the two tied names came last.
  std::string later;
  for (auto& e : fs::directory_iterator(logs)) {
    auto name = e.path().filename().string();
    if (name == "brel.a.4242.log" || name == "brel.b.4242.log") later = name;
  }
  EXPECT_EQ(tail_text(4242, 100), later == "brel.a.4242.log" ? "middle\n" : "newest\n");
}

TEST(LogxCommands, EngineLogReadErrorNamesThePath) {
  LogTempDir cfg;
  LogScopedEnv env("KESTRUN_CONFIG_DIR", cfg.path.string());
  fs::path bad = cfg.path / "logs" / "brel.z.7.log";
  fs::create_directories(bad);  // a folder: opens, but cannot be read
  EXPECT_EQ(log::log_tail(7, 10).error().message, bad.string() + ": Is a directory (os error 21)");
}
