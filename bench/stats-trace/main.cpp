// stats-trace-bench DIR [MAIN_MB CHILDREN CHILD_MB]
// Writes a session tree under DIR/agent/sessions, then runs, each in a child
// process of its own (so peak memory is per run): the floor (read every file
// of the tree and parse each line once) and the trace request. Prints times
// and peak resident sizes as ratios against the floor and the file size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "src/stats/files.hpp"
#include "src/stats/stats.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A fixed start, so each run writes the same timestamps.
constexpr long long kBase = 1'736'935'200'000;

// Splits milliseconds into whole seconds, formatted as UTC, and a three-digit remainder: 1500
// gives 1970-01-01T00:00:01.500Z.
std::string iso(long long ms) {
  time_t s = ms / 1000;
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
  return buf;
}

// A session file of about `bytes` bytes: prompts, model requests with text
// and tool calls, tool starts and results; `links` task results at the end.
void write_session(const fs::path& path, size_t bytes, const std::string& agent,
                   const std::vector<std::string>& links) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string filler(900, 'x');
  for (size_t i = 0; i < filler.size(); i += 7) filler[i] = ' ';
  long long t = kBase;
  std::string parent = "h0";
  out << json{{"type", "session"}, {"id", "h0"}, {"timestamp", iso(t)}, {"cwd", "/w"}}.dump()
      << "\n";
  out << json{{"type", "session_init"}, {"agent", agent}}.dump() << "\n";
  // Counts only what goes through line(), so the two header lines are left out. The size is
  // checked once per round, so the file ends up somewhat larger than asked, and zero bytes gives a
  // file of headers and links.
  size_t written = 0;
  int n = 0;
  auto line = [&](const json& j) {
    std::string s = j.dump();
    written += s.size() + 1;
    out << s << "\n";
  };
  while (written < bytes) {
    const std::string k = std::to_string(n++);
    t += 1000;
    // Each entry names the one before it as parent, u to a to x to r, and r becomes the parent of
    // the next round; a break would split the chain. The offsets of 800, 810 and 900 ms stay below
    // the 1,000 ms step, so times keep rising.
    line({{"type", "message"},
          {"id", "u" + k},
          {"parentId", parent},
          {"timestamp", iso(t)},
          {"message", {{"role", "user"}, {"content", "please look at step " + k}}}});
    json calls = json::array();
    calls.push_back({{"type", "text"}, {"text", filler}});
    calls.push_back({{"type", "toolCall"},
                     {"id", "c" + k},
                     {"name", "bash"},
                     {"arguments", {{"command", "grep -rn thing src/" + k}}}});
    line({{"type", "message"},
          {"id", "a" + k},
          {"parentId", "u" + k},
          {"timestamp", iso(t + 800)},
          {"message",
           {{"role", "assistant"},
            {"model", "m1"},
            {"timestamp", t},
            {"duration", 800},
            {"content", calls},
            {"usage", {{"input", 1200}, {"output", 300}, {"cost", {{"total", 0.01}}}}}}}});
    line({{"type", "custom"},
          {"customType", "tool_execution_start"},
          {"id", "x" + k},
          {"parentId", "a" + k},
          {"timestamp", iso(t + 810)},
          {"data", {{"toolCallId", "c" + k}, {"args", {{"command", "grep -rn thing"}}}}}});
    // The outer braces around the type and text pairs make content an array of one object rather
    // than an object.
    line({{"type", "message"},
          {"id", "r" + k},
          {"parentId", "x" + k},
          {"timestamp", iso(t + 900)},
          {"message",
           {{"role", "toolResult"},
            {"toolCallId", "c" + k},
            {"toolName", "bash"},
            {"content", {{{"type", "text"}, {"text", filler + filler}}}}}}});
    parent = "r" + k;
  }
  // Each id is also the name main gives the matching child file without its extension, which ties
  // the result to that file.
  for (const auto& id : links) {
    t += 1000;
    line({{"type", "message"},
          {"id", "t" + id},
          {"parentId", parent},
          {"timestamp", iso(t)},
          {"message",
           {{"role", "toolResult"},
            {"toolCallId", "ct" + id},
            {"toolName", "task"},
            {"details",
             {{"results", {{{"id", id}, {"agent", "explore"}, {"durationMs", 5000}}}}}}}}});
    parent = "t" + id;
  }
}

struct RunStats {
  double ms = 0;
  double peak_mb = 0;
};

// Runs fn in a forked child and measures it from outside: wait4 returns the usage of that child
// alone. Only its exit status comes back, so whatever fn changes in captured variables is lost.
// Time includes the fork and the exit.
template <class Fn>
RunStats in_child(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips the flush of stdio buffers copied from the parent, which would otherwise print
  // twice.
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  // Linux reports ru_maxrss in kilobytes, so 204,800 becomes 200 MB.
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          static_cast<double>(ru.ru_maxrss) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stats-trace-bench DIR [MAIN_MB CHILDREN CHILD_MB]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const size_t main_mb = argc > 2 ? std::stoul(argv[2]) : 100;
  const int children = argc > 3 ? std::stoi(argv[3]) : 20;
  const size_t child_mb = argc > 4 ? std::stoul(argv[4]) : 5;

  const fs::path sessions = root / "agent" / "sessions";
  const fs::path main_file = sessions / "--w" / "2025-01-15T10-00-00-000Z_big.jsonl";
  // Same name as the main file without .jsonl: the children's files go in this directory.
  const fs::path sub = sessions / "--w" / "2025-01-15T10-00-00-000Z_big";
  std::vector<std::string> ids;
  for (int i = 0; i < children; ++i) ids.push_back("explore-" + std::to_string(i));
  write_session(main_file, main_mb << 20, "main", ids);
  std::vector<fs::path> files{main_file};
  for (const auto& id : ids) {
    write_session(sub / (id + ".jsonl"), child_mb << 20, "explore", {});
    files.push_back(sub / (id + ".jsonl"));
  }
  fs::create_directories(root / "config");
  // Set before forking, so the child that answers the trace request inherits both.
  setenv("KESTRUN_CONFIG_DIR", (root / "config").c_str(), 1);
  setenv("KESTRUN_AGENT_DIR", (root / "agent").c_str(), 1);
  const double main_size_mb = static_cast<double>(fs::file_size(main_file)) / (1 << 20);

  // Warm the page cache so both runs read from memory.
  for (const auto& f : files) (void)kestrun::stats::read_session_bytes(f);

  RunStats floor = in_child([&] {
    // One parser serves every line, so its buffers are reused.
    simdjson::dom::parser parser;
    size_t objects = 0;
    for (const auto& f : files) {
      auto bytes = kestrun::stats::read_session_bytes(f);
      if (!bytes) return false;
      std::string_view rest = *bytes;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline takes the whole rest. Without this case npos + 1 would
        // wrap to 0 and the loop would never end.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        simdjson::dom::element doc;
        // get returns an error code, with zero for success, so lines that do not parse are
        // skipped.
        if (!parser.parse(line.data(), line.size()).get(doc) && doc.is_object()) ++objects;
      }
    }
    return objects > 0;
  });
  RunStats trace = in_child([&] {
    auto r = kestrun::stats::stats_get("/api/session/trace?file=" + main_file.string());
    if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
    // A very short reply counts as a failed run, so no ratio is printed for it.
    return static_cast<bool>(r) && r->size() > 1000;
  });

  std::printf("session tree: %.0f MB main file, %d sub-agents of %zu MB\n", main_size_mb, children,
              child_mb);
  std::printf("floor (read + parse once): %.0f ms, peak %.0f MB\n", floor.ms, floor.peak_mb);
  std::printf("trace:                     %.0f ms, peak %.0f MB\n", trace.ms, trace.peak_mb);
  std::printf("time   ratio trace/floor: %.2fx (aim <= 2x)\n", trace.ms / floor.ms);
  // Set against the main file alone, not the whole tree: a 150 MB peak over a 100 MB file is
  // 1.50x.
  std::printf("memory ratio trace/main file size: %.2fx (aim <= 1.5x); floor %.2fx\n",
              trace.peak_mb / main_size_mb, floor.peak_mb / main_size_mb);
  return 0;
}
