/*
 * Compares whole formatted log lines with expected text, then checks the logging calls that lead
 * to them. The formatter tests fix both inputs that would vary, the time through sample_time() and
 * the zone through LogScopedEnv, which must be alive before the line is built. The last two tests
 * work on the process-wide sink: one takes it away, the other installs a temporary one and reads
 * its file back.
 */
#include <chrono>

#include "unit/core/log/log_test_util.hpp"

using namespace kestrun;
using namespace std::chrono;
using logx_test::LogScopedEnv;

namespace {

// 2026-12-15T05:03:30.1239 UTC
system_clock::time_point sample_time() {
  // The fraction is 123.9 ms, so rounding would print .124 where the expected text has .123.
  return system_clock::time_point(seconds(1797311010) + microseconds(123900));
}

std::string line_at(std::string_view area, std::string_view message, nlohmann::json fields) {
  return log::format_line_at(sample_time(), "info", area, message, std::move(fields));
}

constexpr std::string_view kHead =
    R"({"timestamp":"2026-12-15T05:03:30.123+00:00","level":"info","src":"native",)";

}  // namespace

TEST(LogxFormat, MemberOrderSortedFieldsAndDroppedFixedKeys) {
  LogScopedEnv tz("TZ", "UTC");
  // The fixed members own "level" and "message", so the fake ones vanish. The rest is sorted by
  // byte value at both depths: "Z" (0x5A) comes before "a" (0x61), and the nested "c" before "d".
  nlohmann::json fields = {{"b", 1},
                           {"a", {{"d", true}, {"c", nullptr}}},
                           {"level", "fake"},
                           {"message", "fake"},
                           {"Z", "upper sorts first"}};
  EXPECT_EQ(line_at("engine", "engine.spawn", fields),
            std::string(kHead) +
                R"("area":"engine","message":"engine.spawn","Z":"upper sorts first",)"
                R"("a":{"c":null,"d":true},"b":1})"
                "\n");
}

TEST(LogxFormat, NonObjectFieldsGiveTheFiveFixedMembers) {
  LogScopedEnv tz("TZ", "UTC");
  const std::string bare = std::string(kHead) + R"("area":"log","message":"m"})" + "\n";
  for (const nlohmann::json& fields :
       {nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json(7),
        nlohmann::json(nullptr), nlohmann::json::object()}) {
    EXPECT_EQ(line_at("log", "m", fields), bare) << fields.dump();
  }
}

TEST(LogxFormat, EscapingKeepsOneRecordOnOneLine) {
  LogScopedEnv tz("TZ", "UTC");
  std::string line = line_at("a\"b\\c", "l1\nl2\t\x01/\x7f\xc3\xa9\r\b\f",
                             {{"v", "x\ny\x1f"}, {"n", 1.5}, {"arr", {1, "two", false}}});
  EXPECT_EQ(line, std::string(kHead) + R"("area":"a\"b\\c","message":"l1\nl2\t\u0001/)"
                                       "\x7f\xc3\xa9"
                                       R"(\r\b\f","arr":[1,"two",false],"n":1.5,"v":"x\ny\u001f"})"
                                       "\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogxFormat, InvalidUtf8IsReplacedNotThrown) {
  LogScopedEnv tz("TZ", "UTC");
  // Covers a stray byte, a lead byte cut off by the end, a bad byte in a key and an overlong pair.
  // The values checked below get U+FFFD, the bytes ef bf bd.
  std::string line = line_at("x\xff", "m\xc3", {{"k\xfe", "v\xc0\xaf"}});
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["area"], "x\xef\xbf\xbd");
  EXPECT_EQ(parsed["message"], "m\xef\xbf\xbd");
  ASSERT_EQ(parsed.size(), 6u);
}

TEST(LogxFormat, TimestampOffsetsAndTruncatedMillis) {
  // A POSIX TZ counts hours west of UTC, so its sign is the reverse of the printed one: "<-03>3"
  // turns 05:03 into 02:03 with -03:00.
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC", "2026-12-15T05:03:30.123+00:00"},
      {"<-03>3", "2026-12-15T02:03:30.123-03:00"},
      {"<+0530>-5:30", "2026-12-15T10:33:30.123+05:30"},
  };
  for (const auto& c : cases) {
    LogScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(log::format_timestamp(sample_time()), c.expected) << c.tz;
  }
  LogScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(
      log::format_timestamp(system_clock::time_point(seconds(1797311010) + microseconds(999999))),
      "2026-12-15T05:03:30.999+00:00");
}

TEST(LogxFormat, RecordsBeforeInstallAreDiscardedUncounted) {
  log::testing::replace_sink(nullptr);
  int evaluated = 0;
  // Counts its own calls, which shows that the macro leaves its fields expression unevaluated
  // while there is no sink.
  auto fields = [&] {
    ++evaluated;
    return nlohmann::json{{"k", 1}};
  };
  KLOG_INFO("engine", "engine.spawn", fields());
  log::log("info", "engine", "engine.spawn", {{"k", 1}});
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(log::flush_wait(seconds(1)));
}

TEST(LogxFormat, MacrosWriteStructuredRecords) {
  logx_test::GlobalSink g;
  int pid = 42;
  KLOG_INFO("engine", "engine.spawn", {{"pid", pid}, {"cwd", "/w"}});
  KLOG_WARN("remote", "remote.lost");
  auto lines = logx_test::lines_of(g.flushed_log());
  ASSERT_EQ(lines.size(), 2u);
  auto a = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["area"], "engine");
  EXPECT_EQ(a["pid"], 42);
  EXPECT_EQ(a["cwd"], "/w");
  auto b = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(b["level"], "warn");
  EXPECT_EQ(b["message"], "remote.lost");
  EXPECT_EQ(b.size(), 5u);
}
