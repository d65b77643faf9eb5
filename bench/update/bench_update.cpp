// Verifying a 200 MB package signed with minisign: the updater's check of
// the package it holds in memory (key, signature, trusted comment and
// version) against the floor of `minisign -V` on the same files (which reads
// the file from the page cache), measured in this run.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/measure.hpp"
#include "src/setup/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

// The whole file in one buffer, as the download holds the package.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

bool run_minisign(const char* package, const char* signature, const char* key) {
  return kestrun_bench::run_succeeds("minisign",
                                     {"-V", "-q", "-p", key, "-x", signature, "-m", package});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_update PACKAGE SIGNATURE PUBLIC_KEY VERSION\n");
    return 2;
  }
  const char* package_path = argv[1];
  kestrun::setup::UpdateRecord record;
  record.version = argv[4];
  record.signature = base64(read_file(argv[2]));
  kestrun::setup::Updater updater({.endpoint = "https://unused.invalid/",
                                   .pubkey = base64(read_file(argv[3])),
                                   .loopback_ca_file = ""},  // no loopback server here
                                  "0.26.8");

  // The updater holds the downloaded package in memory; minisign reads it
  // from the page cache, warmed here.
  const std::string package = read_file(package_path);
  const std::size_t size = package.size();
  std::vector<double> ours, floor;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    bool ok = run_minisign(package_path, argv[2], argv[3]);
    auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "minisign -V failed\n");
      return 1;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    auto verified = updater.verify(record, package);
    t1 = Clock::now();
    if (!verified) {
      std::fprintf(stderr, "verify: %s\n", verified.error().text.c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double o = kestrun_bench::median(ours), f = kestrun_bench::median(floor);
  std::printf("package   %zu bytes, %d rounds (median)\n", size, kRounds);
  std::printf(
      "verify    %9.1f ms  floor minisign -V %9.1f ms  speed %.2f of the floor (aim >= "
      "0.80)\n",
      o, f, f / o);
  return 0;
}
