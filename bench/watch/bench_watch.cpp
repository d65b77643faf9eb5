// Watch set-up of a tree of 20,000 files in 2,000 folders: the time until the
// recursive watch is in place, and the memory it keeps, against the floor of
// walking the same tree with readdir (time) and of holding one path per
// folder (memory), both measured in this run.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/measure.hpp"
#include "src/workspace/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun::workspace::DebouncedWatcher;

namespace {

constexpr int kTop = 40;
constexpr int kSubPerTop = 49;  // 40 + 40 * 49 = 2,000 folders
// Ten files in each of the 2,000 folders make 20,000; the root itself holds none.
constexpr int kFilesPerFolder = 10;
constexpr int kRounds = 9;

// Returns the number of folders below `root`, without `root` itself. Running it again over its own
// tree rewrites the same files, so the count still fits.
int make_tree(const fs::path& root) {
  int folders = 0;
  auto fill = [](const fs::path& d) {
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(d / ("file" + std::to_string(f) + ".txt")) << "x";
  };
  for (int t = 0; t < kTop; ++t) {
    fs::path top = root / ("dir" + std::to_string(t));
    fs::create_directories(top);
    fill(top);
    ++folders;
    for (int s = 0; s < kSubPerTop; ++s) {
      fs::path sub = top / ("sub" + std::to_string(s));
      fs::create_directories(sub);
      fill(sub);
      ++folders;
    }
  }
  return folders;
}

// The floor: visit every entry and collect the folders, as the watcher does.
std::vector<fs::path> walk(const fs::path& root) {
  std::vector<fs::path> dirs;
  // Folders still to visit wait on an explicit stack instead of in recursive calls. One that
  // cannot be opened is skipped and left out of the result, which the count check in main then
  // notices.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path d = std::move(stack.back());
    stack.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = ::readdir(h)) {
      std::string_view n = e->d_name;
      // Following these two entries would send the walk back into the same folder or up out of the
      // tree.
      if (n == "." || n == "..") continue;
      // The type comes straight from the directory entry, with no stat per file, so the file
      // system has to fill in d_type. A symbolic link has a type of its own and is not followed.
      if (e->d_type == DT_DIR) stack.push_back(d / e->d_name);
    }
    ::closedir(h);
    dirs.push_back(std::move(d));
  }
  return dirs;
}

std::size_t heap_in_use() {
  // The figure covers allocations of the whole process, so it has meaning only as the difference
  // between two readings.
  return mallinfo2().uordblks;
}

void wait_released(std::size_t baseline) {
  // Polls every 2 ms for at most 500 turns, about one second, and then returns even if the count
  // is still above the baseline.
  for (int i = 0; i < 500 && DebouncedWatcher::live_instances() > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_watch EMPTY_FOLDER\n");
    return 2;
  }
  const fs::path root = fs::path(argv[1]) / "tree";
  const int folders = make_tree(root);

  std::vector<double> walk_ms, watch_ms;
  std::size_t walk_bytes = 0, watch_bytes = 0, watched = 0;
  walk(root);  // warm the caches for both
  for (int r = 0; r < kRounds; ++r) {
    auto h0 = heap_in_use();
    auto t0 = Clock::now();
    auto dirs = walk(root);
    auto t1 = Clock::now();
    // Read while `dirs` is alive, so the difference is what the list of paths keeps. Times are
    // collected over all rounds, but the memory figure is that of the last one.
    walk_bytes = heap_in_use() - h0;
    walk_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The walk also lists the root, hence 2,000 + 1 = 2,001. Any other number means the two sides
    // would not be measured on the expected tree.
    if (static_cast<int>(dirs.size()) != folders + 1) {
      std::fprintf(stderr, "walk found %zu folders\n", dirs.size());
      return 1;
    }
  }
  // Taken before the first watcher exists, as the level to which the count must fall after each
  // round.
  const auto live0 = DebouncedWatcher::live_instances();
  for (int r = 0; r < kRounds; ++r) {
    auto h0 = heap_in_use();
    auto t0 = Clock::now();
    auto w =
        DebouncedWatcher::create([](const kestrun::workspace::DebounceResult&) { return true; });
    if (!w) {
      std::fprintf(stderr, "create: %s\n", w.error().c_str());
      return 1;
    }
    auto ok = (*w)->watch(root, {});
    auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "watch: %s\n", ok.error().c_str());
      return 1;
    }
    // Read before the watcher is released, so the difference holds what it keeps once the watch is
    // in place.
    watch_bytes = heap_in_use() - h0;
    watched = (*w)->initial_watch_count();
    watch_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Dropping the watcher may not end it at once. Without the wait, memory of this round could be
    // freed during the next one and distort its difference from `h0`.
    w->reset();
    wait_released(live0);
  }
  // Ratios here are ours over floor, so lower is better: 30 ms of set-up against a 20 ms walk
  // prints 1.50.
  const double wm = kestrun_bench::median(watch_ms), fm = kestrun_bench::median(walk_ms);
  std::printf("tree      %d folders, %d files; %zu folders watched\n", folders,
              folders * kFilesPerFolder, watched);
  std::printf("set-up    %9.2f ms  floor readdir walk %9.2f ms  ratio %.2f\n", wm, fm, wm / fm);
  std::printf("memory    %9zu B   floor folder paths %9zu B   ratio %.2f  (%.0f B per folder)\n",
              watch_bytes, walk_bytes, static_cast<double>(watch_bytes) / walk_bytes,
              static_cast<double>(watch_bytes) / watched);
  return 0;
}
