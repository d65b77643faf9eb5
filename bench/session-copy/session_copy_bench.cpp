// copy_tree of a tree of mixed files against `cp -r` of the same tree, best
// of three alternating rounds each. Prints both times and copy_tree's speed
// as a share of cp's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/setup/import_fs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// posix_spawnp in time_cp takes the environment as an argument, so cp runs with the same variables
// as the benchmark.
extern char** environ;

namespace {

// Deterministic content: JSON lines for conversations, random bytes for
// attachments and large files.
void write_bytes(const fs::path& p, std::size_t size, std::mt19937_64& rng, bool text) {
  // Paths may be several folders deep, and the stream below opens a file but makes no folders.
  fs::create_directories(p.parent_path());
  std::string data(size, '\0');
  if (text) {
    static const std::string line =
        "{\"type\":\"message\",\"role\":\"assistant\",\"text\":\"lorem ipsum dolor sit amet\"}\n";
    // The line repeats and is cut wherever `size` ends, so the last JSON line of a file can be
    // incomplete.
    for (std::size_t i = 0; i < size; ++i) data[i] = line[i % line.size()];
  } else {
    // Fills whole 8-byte words only. With a size of 20, bytes 0 to 15 are random and the last 4
    // keep their initial zeros.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::size_t generate(const fs::path& root, std::size_t total_bytes) {
  // The fixed seed gives the same tree for the same `total_bytes`. Sizes and random contents draw
  // from this one generator, so an extra draw anywhere shifts what follows.
  std::mt19937_64 rng(42);
  std::size_t written = 0;
  // 45% conversations and side folders: many small text files.
  std::size_t small_budget = total_bytes * 45 / 100;
  for (int i = 0; written < small_budget; ++i) {
    std::string project = "sessions/-proj-" + std::to_string(i % 20);
    std::size_t size = 2048 + rng() % (64 * 1024);
    write_bytes(root / project / ("conv-" + std::to_string(i) + ".jsonl"), size, rng, true);
    written += size;
    // Every fourth conversation also gets a folder named like its file without the extension. As 4
    // divides 20, these land only in projects 0, 4, 8, 12 and 16.
    if (i % 4 == 0) {
      std::size_t side = 512 + rng() % 8192;
      write_bytes(root / project / ("conv-" + std::to_string(i)) / "sub" / "agent.jsonl", side, rng,
                  true);
      written += side;
    }
  }
  // 25% attachments of 100 KB to 1 MB.
  std::size_t blob_budget = written + total_bytes * 25 / 100;
  for (int i = 0; written < blob_budget; ++i) {
    std::size_t size = 100 * 1024 + rng() % (900 * 1024);
    write_bytes(root / "blobs" / ("blob-" + std::to_string(i) + ".png"), size, rng, false);
    written += size;
  }
  // The rest in large files.
  for (int i = 0; written < total_bytes; ++i) {
    // The last file takes just what is left. At 200 MB about 60 MB remain here, giving two files
    // of 20,971,520 bytes and a shorter third.
    std::size_t size = std::min<std::size_t>(20 * 1024 * 1024, total_bytes - written);
    write_bytes(root / "models" / ("model-" + std::to_string(i) + ".bin"), size, rng, false);
    written += size;
  }
  // Can exceed `total_bytes` when the total is small, because a single attachment may overshoot it
  // and the last loop then adds nothing.
  return written;
}

double time_cp(const fs::path& from, const fs::path& to) {
  // Named, non-const strings, since argv needs writable char pointers that stay valid through the
  // spawn.
  std::string src = from.string(), dst = to.string();
  char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), src.data(), dst.data(),
                  nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start cp\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  // A cp killed by a signal counts as failed too, so a partial copy never yields a time.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cp failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

double time_copy_tree(const fs::path& from, const fs::path& to) {
  auto t0 = Clock::now();
  auto r = kestrun::setup::copy_tree(from, to);
  auto t1 = Clock::now();
  if (!r) {
    std::fprintf(stderr, "copy_tree failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_copy_bench WORK_DIR [MEGABYTES]\n");
    return 2;
  }
  fs::path work = argv[1];
  std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  fs::path source = work / "source";
  std::size_t bytes = generate(source, megabytes * 1000 * 1000);
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(source)) files += e.is_regular_file() ? 1 : 0;

  double best_cp = 1e9, best_tree = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Removed outside the timed part. If the folder were still there, `cp -r` would copy into it
    // as cp/source instead of creating it.
    fs::remove_all(work / "cp");
    best_cp = std::min(best_cp, time_cp(source, work / "cp"));
    fs::remove_all(work / "tree");
    best_tree = std::min(best_tree, time_copy_tree(source, work / "tree"));
  }
  // Speed is cp's time over copy_tree's: 400 ms against 500 ms prints 80%.
  std::printf(
      "copy_tree: %.0f MB in %zu files; floor (cp -r) %.0f ms, copy_tree %.0f ms, speed %.0f%% "
      "of cp -r (aim >= 50%%)\n",
      bytes / 1e6, files, best_cp * 1e3, best_tree * 1e3, 100.0 * best_cp / best_tree);
  return 0;
}
