// A statistics database the size of two busy years: sessions of requests in
// a dozen folders, tool calls, hourly rollups built from the raw rows, and a
// day of recent requests written after the rollups (dirty hours). Only
// stats.db; no session files.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrun_bench {

struct HeavyStats {
  std::int64_t requests = 0, tool_calls = 0, message_rollup_rows = 0, tool_rollup_rows = 0,
               dirty_hours = 0;
};

HeavyStats make_heavy_stats_db(const std::filesystem::path& stats_db, std::int64_t now_ms,
                               std::int64_t requests, int days);

}  // namespace kestrun_bench
