// Build-time side of the embedded interface: reads a built interface folder,
// compresses every file, computes the script hashes, places the paths with a
// perfect hash and writes the table as C++ source. Used by the asset packer
// tool; the tests use it directly on small folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/bridge/assets.hpp"

namespace kestrun::shell {

// A perfect-hash placement of keys: key for SipHash, one displacement pair per
// five keys (rounded up), and for each slot the index of the key placed there.
struct PhfLayout {
  uint64_t key = 0;
  std::vector<Displacement> pairs;
  std::vector<uint32_t> slots;
};

// Deterministic for a given key list (seeded search).
kestrun::Result<PhfLayout> build_phf(const std::vector<std::string>& keys);

struct PackedFile {
  std::string path;    // "/index.html"
  std::string stored;  // Brotli stream
};

struct PackedDist {
  PhfLayout files_layout;
  std::vector<PackedFile> files;           // in slot order
  std::vector<std::string> script_hashes;  // sorted, unique
  PhfLayout pages_layout;
  std::vector<std::string> pages;   // HTML page paths, in slot order
  std::vector<std::string> inputs;  // every file and folder read (for build dependencies)

  // A lookup table over this object's storage (valid while it lives).
  AssetTable table() const;

 private:
  mutable std::vector<AssetEntry> entry_views_;
  mutable std::vector<CspHash> hash_views_;
  mutable std::vector<PageHashes> page_views_;
};

// "'sha256-<base64 of the SHA-256 digest>'".
std::string csp_sha256(std::string_view contents);

// Brotli quality 0..11; threads = 0 uses the hardware's count.
kestrun::Result<PackedDist> pack_dist(const std::filesystem::path& dist, int quality = 11,
                                      unsigned threads = 0);

// C++ source defining kestrun::shell::embedded_assets() for the packed folder.
std::string generate_cpp(const PackedDist& packed);

}  // namespace kestrun::shell
