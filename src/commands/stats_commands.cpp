#include "src/commands/modules.hpp"
#include "src/stats/model_perf.hpp"
#include "src/stats/stats.hpp"

namespace kestrun::commands {

void wire_stats_commands(Wiring& w) {
  w.bind("stats_start", &stats::stats_start);
  w.bind("stats_get", &stats::stats_get, "path");
  // The items keep their declared key order and write whole reals as "3.0".
  w.bind("model_perf_list", []() -> CmdResult<JsonText> {
    auto items = stats::modelperf::model_perf_list();
    if (!items) return fail(std::move(items).error());
    return JsonText{stats::modelperf::model_perf_json_text(*items)};
  });
}

}  // namespace kestrun::commands
