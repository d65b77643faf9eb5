#include "src/commands/modules.hpp"
#include "src/stats/stats.hpp"

namespace kestrun_lib::commands {

void wire_stats_commands(Wiring& w) {
  w.bind("stats_start", &stats::stats_start);
  w.bind("stats_get", &stats::stats_get, "path");
}

}  // namespace kestrun_lib::commands
