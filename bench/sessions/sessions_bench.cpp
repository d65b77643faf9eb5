// Session-file benchmark driver. run.sh calls it in separate processes so that
// each measurement has its own peak memory.
//   gen-list DIR COUNT BYTES     session files under DIR/agent/sessions
//   list DIR                     floor (walk, open, read 8 KiB) vs sessions_list
//   gen-transcript FILE BYTES    one long linear conversation
//   read-floor FILE              read the file once
//   transcript FILE              session_transcript_serialized
//   transcript-document FILE     session_transcript, then serialised
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "src/sessions/sessions.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string words(size_t bytes, unsigned& seed) {
  static const char* kWords[] = {"the",     "agent",  "reads",  "files", "and",
                                 "writes",  "código", "função", "test",  "build",
                                 "quickly", "módulo", "error"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    out += kWords[(seed >> 16) % 13];
    out += (seed >> 8) % 11 == 0 ? "\n" : " ";
  }
  return out;
}

json message(const std::string& id, const std::string& parent, const std::string& role,
             std::string text, long ts) {
  json content = json::array({{{"type", "text"}, {"text", std::move(text)}}});
  if (role == "assistant") {
    content.push_back({{"type", "toolCall"},
                       {"id", "call-" + id},
                       {"name", "edit"},
                       {"arguments", {{"path", "src/a.cpp"}, {"edits", {{{"op", "replace"}}}}}}});
  }
  return {{"type", "message"},
          {"id", id},
          {"parentId", parent},
          {"timestamp", "2025-03-04T05:06:07.123Z"},
          {"message", {{"role", role}, {"content", std::move(content)}, {"timestamp", ts}}}};
}

// A conversation of about `bytes` bytes: header, model, then alternating turns.
std::string conversation(const std::string& id, size_t bytes, unsigned seed, size_t turn_bytes) {
  std::string out = json{{"type", "session"},
                         {"id", id},
                         {"cwd", "/home/user/project"},
                         {"timestamp", "2025-03-04T05:06:07.123Z"}}
                        .dump() +
                    "\n";
  out += json{{"type", "model_change"}, {"id", "m0"}, {"model", "brel-large"}}.dump() + "\n";
  std::string parent = "m0";
  for (long n = 1; out.size() < bytes; ++n) {
    std::string eid = "e" + std::to_string(n);
    std::string role = n % 2 ? "user" : "assistant";
    out += message(eid, parent, role, words(turn_bytes, seed), 1741064767123 + n).dump() + "\n";
    parent = eid;
  }
  return out;
}

int gen_list(const fs::path& dir, int count, size_t bytes) {
  fs::path root = dir / "agent" / "sessions";
  for (int i = 0; i < count; ++i) {
    fs::path folder = root / ("--home-user-project" + std::to_string(i % 40) + "--");
    fs::create_directories(folder);
    std::ofstream(folder / ("s" + std::to_string(i) + ".jsonl"), std::ios::binary)
        << conversation("id-" + std::to_string(i), bytes, static_cast<unsigned>(i), 1500);
  }
  return 0;
}

double list_floor(const fs::path& dir) {
  auto start = Clock::now();
  char buf[8192];
  size_t total = 0;
  for (const auto& folder : fs::directory_iterator(dir / "agent" / "sessions")) {
    for (const auto& file : fs::directory_iterator(folder.path())) {
      int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
  }
  if (total == 0) std::fprintf(stderr, "nothing read\n");
  return seconds_since(start);
}

int list(const fs::path& dir) {
  ::setenv("KESTRUN_AGENT_DIR", (dir / "agent").c_str(), 1);
  ::setenv("NOX_CONFIG_DIR", (dir / "no-terminal-agent").c_str(), 1);
  double best_floor = 1e9, best_list = 1e9;
  size_t listed = 0;
  for (int round = 0; round < 5; ++round) {
    best_floor = std::min(best_floor, list_floor(dir));
    auto start = Clock::now();
    auto r = kestrun_lib::sessions::sessions_list(std::nullopt, true);
    best_list = std::min(best_list, seconds_since(start));
    listed = r->size();
  }
  std::printf("sessions_list: %zu listed; floor %.1f ms, list %.1f ms, ratio %.2fx (aim <= 1.5x)\n",
              listed, best_floor * 1e3, best_list * 1e3, best_list / best_floor);
  return 0;
}

int read_floor(const fs::path& file) {
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 16];
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  std::printf("%.6f %zu\n", seconds_since(start), total);
  return 0;
}

// Prints: seconds, answer bytes, peak memory growth in KiB.
int transcript(const fs::path& file, bool document) {
  long base = peak_rss_kib();
  auto start = Clock::now();
  std::string text;
  if (document) {
    text = kestrun_lib::sessions::session_transcript(file.string())->dump();
  } else {
    text = std::move(*kestrun_lib::sessions::session_transcript_serialized(file.string()));
  }
  double took = seconds_since(start);
  std::printf("%.6f %zu %ld\n", took, text.size(), peak_rss_kib() - base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  fs::path target = argv[2];
  if (mode == "gen-list" && argc == 5)
    return gen_list(target, std::atoi(argv[3]), std::stoul(argv[4]));
  if (mode == "list") return list(target);
  if (mode == "gen-transcript" && argc == 4) {
    std::ofstream(target, std::ios::binary) << conversation("big", std::stoul(argv[3]), 7, 3000);
    return 0;
  }
  if (mode == "read-floor") return read_floor(target);
  if (mode == "transcript") return transcript(target, false);
  if (mode == "transcript-document") return transcript(target, true);
  return 2;
}
