// stats-fixture OUT_DIR [--seed N] [--requests N] [--sessions N] [--projects N]
//               [--days N] [--late N] [--gzip N] [--now MS]
// Writes OUT_DIR/config/stats.db, OUT_DIR/agent/agent.db and
// OUT_DIR/agent/sessions/…, then prints the environment that points the
// application at them.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "stats_fixture.hpp"

namespace {

// Returns 2 so that a caller can write return usage() for a bad command line; a failure while
// building the fixture gives 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: stats-fixture OUT_DIR [--seed N] [--requests N] [--sessions N] "
               "[--projects N] [--days N] [--late N] [--gzip N] [--now MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  kestrun_test::StatsFixtureOptions o;
  std::string out;
  // Options and OUT_DIR may come in any order. Each option also consumes the argument after it, so
  // "--seed 7 out" sets the seed to 7 and takes "out" as the directory.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--")) {
      if (!out.empty()) return usage();
      out = a;
      continue;
    }
    if (i + 1 >= argc) return usage();
    // The value is taken before the option's name is checked and whatever it looks like, so "--now
    // -5" reads as -5.
    long long v = std::strtoll(argv[++i], nullptr, 10);
    if (a == "--seed")
      o.seed = static_cast<std::uint64_t>(v);
    else if (a == "--requests")
      o.requests = static_cast<int>(v);
    else if (a == "--sessions")
      o.sessions = static_cast<int>(v);
    else if (a == "--projects")
      o.projects = static_cast<int>(v);
    else if (a == "--days")
      o.span_days = static_cast<int>(v);
    else if (a == "--late")
      o.late_requests = static_cast<int>(v);
    else if (a == "--gzip")
      o.gzip_sessions = static_cast<int>(v);
    else if (a == "--now")
      o.now_ms = v;
    else
      return usage();
  }
  if (out.empty()) return usage();
  try {
    std::filesystem::path root = std::filesystem::absolute(out);
    auto fx = kestrun_test::make_stats_fixture(root, o);
    // Only these lines go to stdout, so a shell can evaluate the output; the single quotes keep
    // spaces and dollar signs literal. The summary below goes to stderr for that reason.
    for (const auto& [name, value] : fx.env())
      std::printf("export %s='%s'\n", name.c_str(), value.c_str());
    std::fprintf(stderr, "%zu requests, %zu session files, %zu dirty hours\n", fx.requests.size(),
                 fx.sessions.size(), fx.dirty_hours.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stats-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
