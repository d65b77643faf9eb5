// The import scan (every item's size walked anew, the conversations' headers
// read, the reply serialised) of a brel folder against `du -sb` of the same
// folder, best of five alternating rounds each. Prints both times and the
// scan's speed as a share of du's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "src/setup/import_scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

void write_text(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A brel folder shaped like a well-used one: most files in skills, tools and
// the plugin cache, a few large model folders, some conversations.
std::size_t generate(const fs::path& brel, std::size_t files) {
  std::mt19937_64 rng(7);
  std::size_t made = 0;
  auto size = [&] { return static_cast<std::size_t>(200 + rng() % 6000); };
  for (std::size_t i = 0; made < files / 200; ++i, ++made) {
    std::string header = "{\"type\":\"session\",\"id\":\"s" + std::to_string(i) +
                         "\",\"cwd\":\"/w\",\"title\":\"t\"}\n";
    std::string message =
        "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":\"oi\"}}\n";
    fs::path p = brel / "agent/sessions" / ("-p" + std::to_string(i % 10)) /
                 ("s" + std::to_string(i) + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << header << message << std::string(size(), 'x');
  }
  const char* areas[] = {"agent/skills", "agent/tools", "agent/agents", "plugins/cache/market"};
  for (std::size_t i = 0; made < files; ++i) {
    const char* area = areas[i % 4];
    fs::path item = brel / area / ("item-" + std::to_string(i % 97));
    std::string depth = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3);
    if (i % 50 == 0) {
      write_text(brel / "agent/cache/tiny-models/org" / ("m" + std::to_string(i % 7)) / "w.bin",
                 size());
    } else {
      write_text(item / depth / ("f" + std::to_string(i) + ".md"), size());
    }
    ++made;
  }
  std::ofstream(brel / "agent/AGENTS.md") << "instructions";
  return made;
}

double time_du(const fs::path& folder) {
  std::string path = folder.string();
  char* argv[] = {const_cast<char*>("du"), const_cast<char*>("-sb"), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "du", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start du\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "du failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

double time_scan(const kestrun::setup::ImportDirs& dirs, std::size_t& items) {
  auto t0 = Clock::now();
  auto scan = kestrun::setup::scan_brel_folder(dirs);
  std::string reply = kestrun::setup::to_json(scan).dump();
  auto t1 = Clock::now();
  items = scan.files.size() + scan.chats.size();
  if (reply.size() < 2) std::exit(1);
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: import_scan_bench WORK_DIR [FILES]\n");
    return 2;
  }
  fs::path work = argv[1];
  std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  kestrun::setup::ImportDirs dirs{work / "app", work / "app/agent", work / "brel"};
  std::size_t made = generate(dirs.brel_dir, files);

  double best_du = 1e9, best_scan = 1e9;
  std::size_t items = 0;
  // One round each first, so both start with the folder in the page cache.
  time_du(dirs.brel_dir);
  time_scan(dirs, items);
  for (int round = 0; round < 5; ++round) {
    best_du = std::min(best_du, time_du(dirs.brel_dir));
    best_scan = std::min(best_scan, time_scan(dirs, items));
  }
  std::printf(
      "import_scan: %zu files, %zu entries listed; floor (du -sb) %.1f ms, scan %.1f ms, speed "
      "%.0f%% of du -sb (aim >= 33%%)\n",
      made, items, best_du * 1e3, best_scan * 1e3, 100.0 * best_du / best_scan);
  return 0;
}
