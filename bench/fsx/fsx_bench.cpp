// fs_list of a 10,000-entry folder inside a repository with a 200-line
// .gitignore, against the floor of reading the same folder and stat-ing
// every entry. Prints the best time of each and their ratio.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "src/workspace/files.hpp"
#include "src/workspace/ignore.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Names depend only on i, so a second run over the same folder rewrites the same entries. Of every
// 20 values of i, 2 give folders and 18 give one-byte files.
void generate(const fs::path& repo, int entries) {
  fs::create_directories(repo / ".git/info");
  std::ofstream gi(repo / ".gitignore");
  // 200 lines in the mix a real project has: names, extensions, folders,
  // anchored paths, "**" patterns, negations and comments.
  for (int i = 0; i < 60; ++i) gi << "generated_" << i << "\n";
  // Together the loops write 60 + 50 + 40 + 20 + 15 + 10 + 5 = 200 lines.
  for (int i = 0; i < 50; ++i) gi << "*.ext" << i << "\n";
  for (int i = 0; i < 40; ++i) gi << "cache" << i << "/\n";
  for (int i = 0; i < 20; ++i) gi << "/build/out" << i << "\n";
  for (int i = 0; i < 15; ++i) gi << "**/tmp" << i << "/*.o\n";
  for (int i = 0; i < 10; ++i) gi << "!keep_" << i << ".ext" << i << "\n";
  for (int i = 0; i < 5; ++i) gi << "# section " << i << "\n";
  gi.close();
  for (int i = 0; i < entries; ++i) {
    std::string name;
    // Every tenth entry is a folder: i = 50 gives cache10_50. The trailing i keeps the names
    // unique, since i % 40 takes only the values 0, 10, 20 and 30 here.
    if (i % 10 == 0) {
      name = "cache" + std::to_string(i % 40);
      name += "_" + std::to_string(i);
      fs::create_directories(repo / name);
      continue;
    }
    switch (i % 4) {
      case 0:
        // These names match an ignore pattern, because i % 50 stays within the fifty "*.ext"
        // lines: i = 104 gives File_104.ext4, caught by *.ext4. The branch gets 4 of every 20
        // values of i, so 2,000 of 10,000 entries.
        name = "File_" + std::to_string(i) + ".ext" + std::to_string(i % 50);
        break;
      case 1:
        name = "source_" + std::to_string(i) + ".cpp";
        break;
      case 2:
        name = "generated_" + std::to_string(i % 80);
        name += "_" + std::to_string(i);
        break;
      default:
        name = "Notes " + std::to_string(i) + ".md";
        break;
    }
    std::ofstream(repo / name) << "x";
  }
}

double floor_once(const fs::path& dir) {
  auto t0 = Clock::now();
  DIR* d = ::opendir(dir.c_str());
  int fd = ::dirfd(d);
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // Looked up relative to the open folder, so no full path is built for each entry; flag 0
    // follows symbolic links.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) == 0) n += static_cast<std::size_t>(st.st_size > 0);
  }
  ::closedir(d);
  auto t1 = Clock::now();
  if (n == 0) std::printf("(no entries)\n");
  return std::chrono::duration<double>(t1 - t0).count();
}

double list_once(const fs::path& dir, std::size_t& count) {
  auto t0 = Clock::now();
  auto r = kestrun::workspace::fs_list(dir.string(), std::nullopt, std::nullopt);
  auto t1 = Clock::now();
  // A failed listing counts as 0 entries. The result is still alive when t1 is taken, so freeing
  // it is not timed.
  count = r ? r->size() : 0;
  return std::chrono::duration<double>(t1 - t0).count();
}

double list_dir_once(const fs::path& dir) {
  auto t0 = Clock::now();
  auto r = kestrun::workspace::list_dir(dir, false, false);
  auto t1 = Clock::now();
  if (!r) std::printf("(list failed)\n");
  return std::chrono::duration<double>(t1 - t0).count();
}

double rules_once(const fs::path& dir) {
  auto t0 = Clock::now();
  // Loaded afresh on each call, so reading the rules is part of the time, not just matching names
  // against them.
  auto rules = kestrun::workspace::ignore::DirRules::load(dir);
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += rules.ignored(e->d_name, e->d_type == DT_DIR) ? 1 : 0;
  ::closedir(d);
  auto t1 = Clock::now();
  if (n == 0) std::printf("(nothing ignored)\n");
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fsx_bench WORK_DIR [ENTRIES]\n");
    return 2;
  }
  fs::path work = argv[1];
  int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The user's own git configuration stays out of the measurement.
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "xdg").c_str(), 1);
  fs::path repo = work / "repo";
  generate(repo, entries);

  double best_floor = 1e9, best_list = 1e9, best_records = 1e9, best_rules = 1e9;
  std::size_t listed = 0;
  // The four measurements take turns within a round, so a slow spell of the machine is shared
  // between them, and the best of 15 leaves it out.
  for (int round = 0; round < 15; ++round) {
    best_floor = std::min(best_floor, floor_once(repo));
    best_list = std::min(best_list, list_once(repo, listed));
    best_records = std::min(best_records, list_dir_once(repo));
    best_rules = std::min(best_rules, rules_once(repo));
  }
  // Times are kept in seconds: a floor of 0.010 and a list of 0.015 print as 10.00 ms, 15.00 ms
  // and 1.50x.
  std::printf(
      "fs_list: %d entries (%zu listed, the rest ignored), 200-line .gitignore; floor "
      "(readdir + stat) %.2f ms, fs_list %.2f ms, ratio %.2fx (aim <= 2x)\n",
      entries, listed, best_floor * 1e3, best_list * 1e3, best_list / best_floor);
  std::printf("  parts: records without JSON %.2f ms, ignore rules alone %.2f ms\n",
              best_records * 1e3, best_rules * 1e3);
  return 0;
}
