// Taking the programs and skills out of a graft release archive of 32 MiB
// (gzip-compressed tar, built here with binaries of about half entropy, a
// viewer folder that is skipped and a few skills), held in memory as the
// installer holds it, against the floor of `gzip -dc FILE | tar -t` on the
// same file (read from the page cache), measured in this run.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/measure.hpp"
#include "src/tools/archive.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
constexpr std::size_t kMiB = 1024 * 1024;

// Bytes of four bits of entropy each: compresses to about half, like code.
std::string binary_like(std::size_t n, std::uint32_t seed) {
  // The generator is a 32-bit xorshift, so a fixed seed gives the same bytes on every run. The
  // seed must not be 0, because shifts and xors would keep the state at 0 and every byte would be
  // 0x40.
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low four bits vary, so a byte is one of sixteen values, 0x40 to 0x4f. With seed 1
    // the first state is 0x42021, whose low four bits are 1, giving 0x41.
    c = static_cast<char>(0x40 | (x & 0x0f));
  }
  return s;
}

// Write callback for libarchive: `out` is the string passed to archive_write_open. Returning the
// full `n` tells the library that the whole block was taken; a smaller count would mean part of it
// is still to be written.
la_ssize_t append(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

std::string build_archive() {
  struct Member {
    std::string path;
    std::string bytes;
  };
  std::vector<Member> members;
  const std::string top = "graft-linux-x86_64/";
  members.push_back({top + "bin/graft", binary_like(40 * kMiB, 1)});
  members.push_back({top + "bin/graft-mcp", binary_like(12 * kMiB, 2)});
  // Seeds 10 to 49 give each chunk bytes of its own, apart from the two programs with seeds 1 and
  // 2.
  for (int i = 0; i < 40; ++i)
    members.push_back(
        {top + "viewer/assets/chunk" + std::to_string(i) + ".js", binary_like(100 * 1024, 10 + i)});
  for (const char* skill : {"recall", "remember", "forget", "graph", "profile", "search"})
    members.push_back({top + "share/graft/integrations/standard/skills/" + skill + "/SKILL.md",
                       "# " + std::string(skill) + "\n" + std::string(4000, 's')});
  members.push_back({top + "README.md", std::string(20000, 'r')});

  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The tar header stores the size ahead of the data, so it has to be set before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, m.bytes.data(), m.bytes.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and the last of the gzip stream through `append`; `out` is a
  // complete archive only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

bool run_floor(const std::string& path) {
  // Listing makes tar read through the whole decompressed stream without writing a file, so the
  // floor covers decompression and header parsing but no extraction to disk.
  return kestrun_bench::run_succeeds("sh", {"-c", "gzip -dc '" + path + "' | tar -t > /dev/null"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_tools ARCHIVE_PATH\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string archive = build_archive();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the first round reads it.
  std::ofstream(path, std::ios::binary)
      .write(archive.data(), static_cast<std::streamsize>(archive.size()));
  const kestrun::tools::ReleaseAsset asset{"https://unused.invalid/", "", "graft", 0,
                                           kestrun::tools::ArchiveKind::TarGz};

  std::vector<double> ours, floor;
  std::size_t taken = 0;
  // Each round times the floor and then the unpacking, so a slow change in the machine's load
  // falls on both.
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    const bool ok = run_floor(path);
    auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "gzip -dc | tar -t failed\n");
      return 1;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    auto files = kestrun::tools::unpack_graft_archive(archive, asset);
    // The clock stops while `files` is still alive, so freeing the unpacked bytes at the end of
    // the round is not timed.
    t1 = Clock::now();
    if (!files) {
      std::fprintf(stderr, "unpack: %s\n", files.error().c_str());
      return 1;
    }
    taken = files->size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // The speed is floor time over unpack time: 200 ms against 250 ms gives 0.80, and above 1 the
  // unpacking beats the pipe. The aim is only printed; missing it does not change the exit code.
  const double o = kestrun_bench::median(ours), f = kestrun_bench::median(floor);
  std::printf("archive   %zu bytes, %zu files taken, %d rounds (median)\n", archive.size(), taken,
              kRounds);
  std::printf(
      "unpack    %9.1f ms  floor gzip -dc | tar -t %9.1f ms  speed %.2f of the floor (aim >= "
      "0.50)\n",
      o, f, f / o);
  return 0;
}
