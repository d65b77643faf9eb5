// GLib's log records in app.log: the program's GLib writer against a log
// folder of the test's own, without a display.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/desktop/glib_log.hpp"
#include "unit/core/log/log_test_util.hpp"

namespace klog = kestrun::log;
using logx_test::GlobalSink;
using logx_test::lines_of;
using nlohmann::json;

namespace {

std::vector<json> records_of(const GlobalSink& sink) {
  std::vector<json> out;
  for (const auto& line : lines_of(sink.flushed_log())) out.push_back(json::parse(line));
  return out;
}

}  // namespace

TEST(GlibLog, RecordsReachTheLogUnderTheFacadeRule) {
  kestrun::desktop::install_glib_log_writer();
  struct Case {
    const char* domain;  // nullptr: none
    GLogLevelFlags level;
    const char* message;
    std::optional<std::string> written;  // the line's level, or no line
  } cases[] = {
      {"Gtk", G_LOG_LEVEL_WARNING, "gtk warning", "warn"},
      {"GLib-GIO", G_LOG_LEVEL_CRITICAL, "gio critical", "error"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, "webkit message", std::nullopt},
      {"Gdk", G_LOG_LEVEL_INFO, "gdk info", std::nullopt},
      {"Gdk", G_LOG_LEVEL_DEBUG, "gdk debug", std::nullopt},
      {"kestrun_lib::gtk", G_LOG_LEVEL_MESSAGE, "own message", "info"},
      {"kestrun_lib::gtk", G_LOG_LEVEL_DEBUG, "own debug", std::nullopt},
      {nullptr, G_LOG_LEVEL_WARNING, "no domain", "warn"},
  };
  GlobalSink sink;
  for (const auto& c : cases) g_log(c.domain, c.level, "%s", c.message);
  // The structured call of newer code takes the same road.
  g_log_structured("GLib", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 1);

  auto records = records_of(sink);
  std::vector<json> wanted;
  for (const auto& c : cases) {
    if (!c.written) continue;
    wanted.push_back({{"level", *c.written},
                      {"area", c.domain ? c.domain : kestrun::desktop::kGlibDefaultTarget},
                      {"message", c.message}});
  }
  wanted.push_back({{"level", "warn"}, {"area", "GLib"}, {"message", "structured 1"}});
  ASSERT_EQ(records.size(), wanted.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["level"], wanted[i]["level"]) << i;
    EXPECT_EQ(records[i]["area"], wanted[i]["area"]) << i;
    EXPECT_EQ(records[i]["message"], wanted[i]["message"]) << i;
  }
}

// GLib still ends the process on a fatal critical (as G_DEBUG=fatal-criticals
// asks), and the critical is in the log before it does.
TEST(GlibLogDeathTest, AFatalCriticalStillEndsTheProcessAfterItsLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  kestrun::desktop::install_glib_log_writer();
  GlobalSink sink;
  klog::sink()->disconnect();  // no writer thread to fork past
  EXPECT_DEATH(
      {
        // The child's own writer over the same folder.
        auto reopened = klog::LogSink::open(sink.dir.path);
        klog::testing::replace_sink(std::move(*reopened));
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        g_log("Gtk", G_LOG_LEVEL_CRITICAL, "fatal critical");
      },
      "fatal critical");
  auto lines = lines_of(logx_test::read_file(sink.app_log()));
  ASSERT_EQ(lines.size(), 1u);
  auto record = json::parse(lines[0]);
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["area"], "Gtk");
  EXPECT_EQ(record["message"], "fatal critical");
}
