// Session-file benchmark driver. run.sh calls it in separate processes so that
// each measurement has its own peak memory.
//   gen-list DIR COUNT BYTES     session files under DIR/agent/sessions
//   list DIR                     floor (walk, open, read 8 KiB) vs sessions_list
//   gen-transcript FILE BYTES    one long conversation shaped like real ones
//   read-floor FILE              read the file once
//   write-floor FILE BYTES       read it once and write BYTES of it to fresh memory
//   transcript FILE              session_transcript_serialized
//   transcript-document FILE     session_transcript, then serialised
//   reply FILE OUT               write session_transcript's JSON answer to OUT
//   stdio FILE INVOKE            session_transcript through `INVOKE --stdio`,
//                                from the request to its reply line read,
//                                against write-floor in the same run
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
#include <utility>

#include <nlohmann/json.hpp>

#include "bench/support/measure.hpp"
#include "core/files/fd_io.hpp"
#include "core/process/child.hpp"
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

// Tool output as the agent stores it: source lines with tabs, quotes and
// backslashes, so the stored text is full of escapes.
std::string tool_output(size_t bytes, unsigned& seed) {
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    out += "\t";
    out += words(40 + (seed >> 16) % 60, seed);
    out += (seed >> 9) % 5 == 0 ? " \"quoted\" \\path\\to\n" : ";\n";
  }
  return out;
}

// A session shaped like long real ones: mostly short lines (prompts, tool
// calls, small results, model and thinking-level changes), one tool output of
// 20-100 KB every dozen results, and now and then a branch: an entry that goes
// back a few entries and continues from there.
std::string realistic_session(size_t bytes, unsigned seed) {
  std::string out = json{{"type", "session"},
                         {"id", "big"},
                         {"cwd", "/home/user/project"},
                         {"timestamp", "2025-03-04T05:06:07.123Z"}}
                        .dump() +
                    "\n";
  std::vector<std::string> ids = {"m0"};
  out += json{{"type", "model_change"}, {"id", "m0"}, {"model", "brel-large"}}.dump() + "\n";
  auto add = [&](json entry) {
    std::string id = "e" + std::to_string(ids.size());
    entry["id"] = id;
    entry["parentId"] = ids.back();
    entry["timestamp"] = "2025-03-04T05:06:07.123Z";
    out += entry.dump() + "\n";
    ids.push_back(id);
  };
  for (long n = 1; out.size() < bytes; ++n) {
    seed = seed * 1103515245 + 12345;
    if (n % 400 == 0 && ids.size() > 8) {
      // Branch: continue from an older entry; the entries after it are abandoned.
      ids.push_back(ids[ids.size() - 6]);
    }
    add({{"type", "message"},
         {"message",
          {{"role", "user"},
           {"content", json::array({{{"type", "text"}, {"text", words(80 + seed % 300, seed)}}})},
           {"timestamp", 1741064767123 + n}}}});
    std::string call = "call-" + std::to_string(n);
    add({{"type", "message"},
         {"message",
          {{"role", "assistant"},
           {"content", json::array({{{"type", "text"}, {"text", words(60 + seed % 200, seed)}},
                                    {{"type", "toolCall"},
                                     {"id", call},
                                     {"name", "read"},
                                     {"arguments", {{"path", "src/a.cpp"}}}}})},
           {"api", "responses"},
           {"usage", {{"input", 1200}, {"output", 300}, {"cacheRead", 40000}}},
           {"timestamp", 1741064767123 + n}}}});
    size_t result = n % 12 == 0 ? 20000 + (seed >> 8) % 80000 : 200 + (seed >> 8) % 1800;
    add({{"type", "message"},
         {"message",
          {{"role", "toolResult"},
           {"toolCallId", call},
           {"toolName", "read"},
           {"content", json::array({{{"type", "text"}, {"text", tool_output(result, seed)}}})},
           {"isError", false},
           {"timestamp", 1741064767123 + n}}}});
    if (n % 50 == 0) add({{"type", "thinking_level_change"}, {"thinkingLevel", "high"}});
  }
  return out;
}

// A listed session: header, then the realistic turns of about `bytes` bytes.
std::string realistic_list_session(const std::string& id, size_t bytes, unsigned seed) {
  std::string body = realistic_session(bytes, seed);
  std::string head = json{{"type", "session"},
                          {"id", id},
                          {"cwd", "/home/user/project"},
                          {"timestamp", "2025-03-04T05:06:07.123Z"}}
                         .dump();
  return head + body.substr(body.find('\n'));
}

int gen_list(const fs::path& dir, int count, size_t bytes) {
  fs::path root = dir / "agent" / "sessions";
  for (int i = 0; i < count; ++i) {
    fs::path folder = root / ("--home-user-project" + std::to_string(i % 40) + "--");
    fs::create_directories(folder);
    std::ofstream(folder / ("s" + std::to_string(i) + ".jsonl"), std::ios::binary)
        << realistic_list_session("id-" + std::to_string(i), bytes, static_cast<unsigned>(i));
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
    // The form the command answers with.
    auto r = kestrun::sessions::sessions_list_serialized(std::nullopt, true);
    best_list = std::min(best_list, seconds_since(start));
    listed = json::parse(*r).size();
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

// The least any transcript can cost: read the file once and write its bytes
// once into fresh memory the size of the answer (first-touch page faults
// included, which on a machine short of free memory dominate). Gives the
// seconds it took and the bytes written.
std::pair<double, size_t> fill_floor(const fs::path& file, size_t answer_bytes) {
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 16];
  std::string out;
  out.reserve(answer_bytes);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, std::min(static_cast<size_t>(n), answer_bytes - out.size()));
  }
  ::close(fd);
  return {seconds_since(start), out.size()};
}

int write_floor(const fs::path& file, size_t answer_bytes) {
  auto [took, written] = fill_floor(file, answer_bytes);
  std::printf("%.6f %zu\n", took, written);
  return 0;
}

// write_floor's work, timed, without printing.
double write_floor_seconds(const fs::path& file, size_t answer_bytes) {
  auto [took, written] = fill_floor(file, answer_bytes);
  if (written != std::min(answer_bytes, fs::file_size(file))) std::fprintf(stderr, "short\n");
  return took;
}

// One request line to the running runner and its reply line, read into
// `line` (kept between calls, as a client keeps its buffer).
double stdio_call(kestrun::Child& runner, const std::string& request, std::string& line) {
  auto start = Clock::now();
  kestrun_bench::need(kestrun::write_all(runner.stdin_pipe.get(), request), "writing the request");
  line.clear();
  static char buf[1 << 20];
  while (line.empty() || line.back() != '\n') {
    ssize_t n = ::read(runner.stdout_pipe.get(), buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the runner ended its output\n");
      throw kestrun_bench::Fail{};
    }
    line.append(buf, static_cast<size_t>(n));
  }
  return seconds_since(start);
}

// The transcript as a client of `kestrun-invoke --stdio` gets it, against
// reading the file once and filling a fresh buffer of the reply's size, the
// least any answer of that size costs (best of five each, interleaved).
int stdio(const fs::path& file, const std::string& invoke) {
  kestrun::ChildCommand command;
  command.program = invoke;
  command.args = {"--stdio"};
  command.stdin_mode = kestrun::ChildStdio::Pipe;
  command.stdout_mode = kestrun::ChildStdio::Pipe;
  auto runner = kestrun::spawn_child(command);
  kestrun_bench::need(runner, "starting the runner");
  std::string line;
  // Started and answering before the clock runs.
  stdio_call(*runner, "{\"id\":0,\"cmd\":\"notify_caps\"}\n", line);
  const std::string request =
      "{\"id\":1,\"cmd\":\"session_transcript\",\"args\":{\"path\":" + json(file.string()).dump() +
      "}}\n";
  double best_call = 1e9, best_floor = 1e9, best_answer = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_call = std::min(best_call, stdio_call(*runner, request, line));
    if (!line.starts_with("{\"id\":1,\"ok\":true,")) {
      std::fprintf(stderr, "%.200s\n", line.c_str());
      throw kestrun_bench::Fail{};
    }
    best_floor = std::min(best_floor, write_floor_seconds(file, line.size()));
    // The command's own work, in this process: what the runner adds is the rest.
    auto start = Clock::now();
    auto answer = kestrun::sessions::session_transcript_serialized(file.string());
    best_answer = std::min(best_answer, seconds_since(start));
    kestrun_bench::need(answer, "session_transcript_serialized");
  }
  runner->stdin_pipe.reset();
  (void)runner->wait();
  std::printf(
      "session_transcript through kestrun-invoke --stdio (%.0f MiB reply line): %.0f ms; "
      "floor (read once + fill a reply-sized buffer) %.0f ms, ratio %.2fx (aim <= 1.5x)\n"
      "  the serialised answer alone, in process: %.0f ms (ratio %.2fx); through the runner "
      "%.2fx that\n",
      static_cast<double>(line.size()) / (1 << 20), best_call * 1e3, best_floor * 1e3,
      best_call / best_floor, best_answer * 1e3, best_answer / best_floor, best_call / best_answer);
  return 0;
}

// Prints: seconds, answer bytes, peak memory growth in KiB.
int transcript(const fs::path& file, bool document) {
  long base = peak_rss_kib();
  auto start = Clock::now();
  std::string text;
  if (document) {
    text = kestrun::sessions::session_transcript(file.string())->dump();
  } else {
    text = std::move(*kestrun::sessions::session_transcript_serialized(file.string()));
  }
  double took = seconds_since(start);
  std::printf("%.6f %zu %ld\n", took, text.size(), peak_rss_kib() - base);
  return 0;
}

// The answer the window's page receives, for the floor page to parse.
int write_reply(const fs::path& file, const fs::path& out) {
  auto text = kestrun::sessions::session_transcript_serialized(file.string());
  if (!text) return 1;
  std::ofstream(out, std::ios::binary) << *text;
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
    std::ofstream(target, std::ios::binary) << realistic_session(std::stoul(argv[3]), 7);
    return 0;
  }
  if (mode == "read-floor") return read_floor(target);
  if (mode == "write-floor" && argc == 4) return write_floor(target, std::stoul(argv[3]));
  if (mode == "transcript") return transcript(target, false);
  if (mode == "transcript-document") return transcript(target, true);
  if (mode == "reply" && argc == 4) return write_reply(target, argv[3]);
  if (mode == "stdio" && argc == 4) {
    try {
      return stdio(target, argv[3]);
    } catch (const kestrun_bench::Fail&) {
      return 1;
    }
  }
  return 2;
}
