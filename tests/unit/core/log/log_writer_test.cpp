#include <thread>

#include "unit/core/log/log_test_util.hpp"

using namespace kestrun;
using namespace std::chrono;
using logx_test::LogTempDir;
using logx_test::read_file;
using logx_test::write_file;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<log::LogSink> open_sink(const fs::path& dir, log::SinkOptions opt = {}) {
  auto s = log::LogSink::open(dir, opt);
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

// A complete line of exactly n bytes.
std::string line_of(size_t n, char fill = 'x') {
  return std::string(n - 1, fill) + "\n";
}

uintmax_t size_of(const fs::path& p) {
  return fs::file_size(p);
}

// Only against hangs: a busy machine may be slow, never this slow.
constexpr auto kHangGuard = seconds(30);

// Polls `done` until it holds or the hang guard passes.
template <class F>
bool eventually(F done) {
  for (auto deadline = steady_clock::now() + kHangGuard; steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

}  // namespace

TEST(LogxWriter, RotatesAtTheByteBoundary) {
  LogTempDir d;
  write_file(d.path / "app.log", std::string(2097100, 'o'));
  auto sink = open_sink(d.path);
  sink->try_enqueue(line_of(52));
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(size_of(d.path / "app.log"), 2097152u);
  EXPECT_FALSE(fs::exists(d.path / "app.1.log"));

  sink->try_enqueue(line_of(53, 'n'));
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(size_of(d.path / "app.1.log"), 2097152u);
  EXPECT_EQ(read_file(d.path / "app.log"), line_of(53, 'n'));
}

TEST(LogxWriter, KeepsThreeGenerations) {
  LogTempDir d;
  // Left over from an earlier run: rotates before this run's first line.
  write_file(d.path / "app.log", std::string(2621440, 'o'));
  auto sink = open_sink(d.path);
  sink->try_enqueue("first\n");
  const std::string batch = line_of(3 * 1024 * 1024, 'b');
  sink->try_enqueue(batch);  // over the limit by itself: rotates, never split
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(size_of(d.path / "app.2.log"), 2621440u);
  EXPECT_EQ(read_file(d.path / "app.1.log"), "first\n");
  EXPECT_EQ(size_of(d.path / "app.log"), batch.size());

  sink->try_enqueue("third\n");
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(read_file(d.path / "app.2.log"), "first\n");
  EXPECT_EQ(size_of(d.path / "app.1.log"), batch.size());
  EXPECT_EQ(read_file(d.path / "app.log"), "third\n");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST(LogxWriter, OverflowIsReportedOnceWithTheCount) {
  LogTempDir d;
  auto sink = open_sink(d.path);
  {
    auto hold = sink->hold_writer();
    for (size_t i = 0; i < log::kQueueCapacity + 3; ++i) sink->try_enqueue("l\n");
    EXPECT_EQ(sink->dropped(), 3u);
  }
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(sink->dropped(), 0u);
  auto lines = logx_test::lines_of(read_file(d.path / "app.log"));
  ASSERT_EQ(lines.size(), log::kQueueCapacity + 1);
  auto rec = nlohmann::ordered_json::parse(lines.back());
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["area"], "log");
  EXPECT_EQ(rec["message"], "log.dropped");
  EXPECT_EQ(rec["count"], 3);
  EXPECT_TRUE(rec["count"].is_number_unsigned());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
}

TEST(LogxWriter, ErrorLinesReachTheDiskWithoutAFlushRequest) {
  LogTempDir d;
  // No idle flush during the test: only the error line can write the buffer.
  auto sink = open_sink(d.path, {.idle_tick = hours(1)});
  sink->try_enqueue(log::format_line("info", "a", "before", {}));
  sink->try_enqueue(log::format_line("error", "a", "boom", {}));
  std::string text;
  eventually([&] {
    text = read_file(d.path / "app.log");
    return text.find("boom") != std::string::npos;
  });
  auto lines = logx_test::lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  EXPECT_NE(lines[1].find(log::kErrorMarker), std::string::npos);
}

TEST(LogxWriter, FlushWaitIsBoundedEvenWithAFullQueue) {
  LogTempDir d;
  auto sink = open_sink(d.path);
  auto hold = sink->hold_writer();
  for (const size_t queued : {size_t{0}, log::kQueueCapacity}) {
    for (size_t i = 0; i < queued; ++i) sink->try_enqueue("l\n");
    auto t0 = steady_clock::now();
    EXPECT_FALSE(sink->flush_wait(milliseconds(200)));
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, kHangGuard) << "queued " << queued;
  }
}

TEST(LogxWriter, FlushWaitAfterTheWriterEndedReturnsAtOnce) {
  LogTempDir d;
  auto sink = open_sink(d.path);
  sink->disconnect();
  EXPECT_FALSE(sink->flush_wait(seconds(30)));
  sink->try_enqueue("late\n");
  EXPECT_EQ(sink->dropped(), 1u);
}

// Rotating a full app.log in a folder that has gone: the reopen fails and
// the `lines` queued with it are lost.
static void lose_the_folder_while_rotating(const LogTempDir& d, const log::LogSink& sink,
                                           int lines) {
  fs::remove_all(d.path);
  auto hold = sink.hold_writer();
  for (int i = 0; i < lines; ++i) sink.try_enqueue("lost\n");
}

TEST(LogxWriter, AFailedReopenIsNotRetriedBeforeTheNextTick) {
  LogTempDir d;
  write_file(d.path / "app.log", std::string(2097152, 'o'));
  // A tick that never comes during the test: a flush cannot count as one.
  auto sink = open_sink(d.path, {.idle_tick = hours(1)});
  lose_the_folder_while_rotating(d, *sink, 3);
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(sink->dropped(), 3u);
  sink->try_enqueue("also lost\n");
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(sink->dropped(), 4u);
  EXPECT_FALSE(fs::exists(d.path / "app.log"));
}

TEST(LogxWriter, AFailedReopenIsRetriedAndItsLossCounted) {
  LogTempDir d;
  write_file(d.path / "app.log", std::string(2097152, 'o'));
  auto sink = open_sink(d.path, {.idle_tick = milliseconds(20)});
  // One line: with a tick this short, a second could already find the file
  // open again.
  lose_the_folder_while_rotating(d, *sink, 1);
  // A later tick makes the folder again and reports the loss.
  ASSERT_TRUE(eventually(
      [&] { return read_file(d.path / "app.log").find("log.dropped") != std::string::npos; }));
  sink->try_enqueue("back\n");
  ASSERT_TRUE(sink->flush_wait(kHangGuard));
  EXPECT_EQ(sink->dropped(), 0u);
  auto lines = logx_test::lines_of(read_file(d.path / "app.log"));
  ASSERT_EQ(lines.size(), 2u);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["message"], "log.dropped");
  EXPECT_EQ(rec["count"], 1);
  EXPECT_EQ(lines[1], "back");
}

TEST(LogxWriter, InstallFailsWhenTheFolderCannotBeMade) {
  LogTempDir d;
  write_file(d.path / "file", "x");
  auto s = log::LogSink::open(d.path / "file" / "logs");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find(d.path.string()), std::string::npos) << s.error();
}
