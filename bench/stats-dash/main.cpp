// stats-dash-bench DIR [REQUESTS]: writes a heavy stats.db under DIR, then
// times each dashboard through stats_get (open, route, queries, JSON, reply
// text) against a floor: the very statements the handler ran (dirty probes
// included), captured once by tracing, each prepared and stepped to the end
// through the bare SQLite C API with the rows discarded, on a fresh read-only
// connection. Rounds alternate road and floor; medians are reported.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/measure.hpp"
#include "heavy_fixture.hpp"
#include "src/stats/dashboards.hpp"
#include "src/stats/stats.hpp"
#include "stats_fixture.hpp"

using namespace kestrun::stats;

namespace {

using Clock = std::chrono::steady_clock;
size_t sink = 0;

int trace_statement(unsigned, void* ctx, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
    out->emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

// The statements `handler` runs for `range`, with their values written in.
template <class Handler>
std::vector<std::string> captured_sql(const StatsPaths& paths, const TimeRange& range,
                                      Handler handler) {
  std::vector<std::string> out;
  auto db = open_db_readonly(paths.stats_db);
  if (!db) return out;
  sqlite3_trace_v2(db->get(), SQLITE_TRACE_STMT, trace_statement, &out);
  auto result = handler(db->get(), range);
  if (!result) std::fprintf(stderr, "handler failed: %s\n", result.error().message.c_str());
  return out;
}

void floor_run(const StatsPaths& paths, const std::vector<std::string>& statements) {
  auto db = open_db_readonly(paths.stats_db);
  if (!db) std::abort();
  for (const auto& sql : statements) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    while (sqlite3_step(s) == SQLITE_ROW) ++sink;
    sqlite3_finalize(s);
  }
}

template <class Fn>
double once_ms(Fn fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Dashboard {
  const char* path;
  DbResult<nlohmann::json> (*handler)(sqlite3*, const TimeRange&);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stats-dash-bench DIR [REQUESTS]\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::absolute(argv[1]);
  const std::int64_t requests = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "agent");
  kestrun_test::ScopedStatsEnv env(root / "config", root / "agent");
  const StatsPaths paths = stats_paths();

  kestrun_bench::HeavyStats stats;
  // STATS_DASH_REUSE=1 keeps a database an earlier run left in DIR.
  const bool reuse = std::getenv("STATS_DASH_REUSE") && std::filesystem::exists(paths.stats_db);
  const double gen_ms = reuse ? 0 : once_ms([&] {
    try {
      stats = kestrun_bench::make_heavy_stats_db(paths.stats_db, now_ms(), requests, 730);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fixture: %s\n", e.what());
      std::exit(1);
    }
  });
  if (reuse)
    std::printf("heavy fixture: reused from an earlier run in %s\n", root.c_str());
  else
    std::printf(
        "heavy fixture: %lld requests, %lld tool calls, %lld message and %lld tool rollup rows, "
        "%lld dirty hours (%.1f s to build)\n",
        static_cast<long long>(stats.requests), static_cast<long long>(stats.tool_calls),
        static_cast<long long>(stats.message_rollup_rows),
        static_cast<long long>(stats.tool_rollup_rows), static_cast<long long>(stats.dirty_hours),
        gen_ms / 1000);

  if (std::getenv("STATS_DASH_GENERATE_ONLY")) return 0;

  const Dashboard dashboards[] = {
      {"/api/stats/overview", stats_overview},
      {"/api/stats/costs",
       [](sqlite3* db, const TimeRange& r) { return stats_costs(db, r.since); }},
      {"/api/stats/folders",
       [](sqlite3* db, const TimeRange& r) { return stats_folders(db, r.since); }},
      {"/api/stats/tools", stats_tools},
      {"/api/stats/providers", stats_providers},
      {"/api/stats/model-dashboard", stats_model_dashboard},
      {"/api/stats/speed",
       [](sqlite3* db, const TimeRange& r) { return stats_speed(db, r.since); }},
  };
  std::printf("%-40s %10s %10s %7s\n", "path", "road ms", "floor ms", "ratio");
  double worst = 0;
  const char* only = std::getenv("STATS_DASH_ONLY");  // a path fragment
  for (const Dashboard& d : dashboards) {
    if (only && std::string_view(d.path).find(only) == std::string_view::npos) continue;
    for (const char* range : {"all", "30d"}) {
      const std::string path = std::string(d.path) + "?range=" + range;
      const TimeRange tr = time_range_from(std::string(range), now_ms());
      const auto statements = captured_sql(paths, tr, d.handler);
      // Warm both roads, then alternate for at least 2 s and 5 rounds.
      auto road = [&] {
        auto r = stats_get(path);
        if (!r) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().message.c_str());
          std::exit(1);
        }
        sink += r->size();
      };
      auto floor = [&] { floor_run(paths, statements); };
      road();
      floor();
      std::vector<double> road_ms, floor_ms;
      auto start = Clock::now();
      while (road_ms.size() < 5 || Clock::now() - start < std::chrono::seconds(2)) {
        road_ms.push_back(once_ms(road));
        floor_ms.push_back(once_ms(floor));
        if (road_ms.size() >= 200) break;
      }
      const double r = kestrun_bench::median(road_ms), f = kestrun_bench::median(floor_ms);
      // The speed samples are a small indexed read, so their floor is tiny and
      // the reply's text weighs more: that one aims at 2.
      const bool speed = std::string_view(d.path).ends_with("/speed");
      std::printf("%-40s %10.2f %10.2f %7.3f   aim <= %.2f\n", path.c_str(), r, f, r / f,
                  speed ? 2.0 : 1.2);
      if (!speed) worst = std::max(worst, r / f);
    }
  }
  std::printf("worst dashboard ratio (speed aside): %.3f (aim <= 1.20)\n", worst);
  return sink == 42 ? 1 : 0;
}
