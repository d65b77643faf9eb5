// The web interface embedded in the program: a read-only table of
// Brotli-compressed files keyed by request path, placed by a perfect hash
// (CHD, five entries per displacement pair) that the asset packer computes at
// build time, plus the content-security hashes of the scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::shell {

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

struct PhfHashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

// SipHash-1-3 (128-bit) of the path keyed with (0, key), split into the
// bucket selector g and the two placement words.
PhfHashes phf_hash(uint64_t key, std::string_view path);
// The slot of a path in a table of n entries.
uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> pairs, uint32_t n);

struct AssetEntry {
  std::string_view path;    // "/index.html", "/assets/…"
  std::string_view stored;  // one complete Brotli stream
};

enum class CspHashKind : uint8_t { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view text;  // "'sha256-…'"
};

struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;  // the page's own inline hashes
};

// A perfect-hash map from path to value, over tables that live elsewhere.
template <class T>
struct PhfMap {
  uint64_t key = 0;
  std::span<const Displacement> pairs;
  std::span<const T> entries;

  const T* find(std::string_view path) const {
    if (entries.empty() || pairs.empty()) return nullptr;
    const T& e = entries[phf_index(phf_hash(key, path), pairs, uint32_t(entries.size()))];
    return e.path == path ? &e : nullptr;
  }
};

// Decodes one complete Brotli stream; nullopt when it is damaged.
std::optional<std::string> brotli_decode(std::string_view stored);

class AssetTable {
 public:
  AssetTable() = default;
  // `image`: the compressed bytes of every entry, when they lie in the
  // program's own read-only image (the generated table); empty when the
  // entries point into memory of the process (a table packed at run time).
  AssetTable(PhfMap<AssetEntry> files, std::span<const CspHash> global_hashes,
             PhfMap<PageHashes> pages, std::string_view image = {})
      : files_(files), global_(global_hashes), pages_(pages), image_(image) {}

  // The file's contents, decoded afresh on each call; nullopt when absent.
  std::optional<std::string> find(std::string_view path) const;
  const AssetEntry* entry(std::string_view path) const { return files_.find(path); }
  // Every entry in table order, still compressed.
  std::span<const AssetEntry> list() const { return files_.entries; }
  // The page's own hashes followed by every script hash.
  std::vector<CspHash> page_hashes(std::string_view page) const;
  std::span<const CspHash> global_hashes() const { return global_; }
  void setup() const {}

  // The entry that answers a request path (already without query and
  // fragment): the path itself, then with ".html", then with "/index.html",
  // and finally "/index.html" so every route of the single-page interface
  // gets the page. Null only when the table has no "/index.html".
  const AssetEntry* resolve(std::string_view path) const;

  // Once an entry was served: the process lets go of the pages that hold the
  // compressed files in the program's image, which the page needs again only
  // when it loads a file again (they are read back from the program file
  // then). All of them at once: reading one entry maps its neighbours' pages
  // too. Only whole pages of the image are touched; a table without an image
  // does nothing. Returns the bytes let go.
  size_t release() const;

 private:
  PhfMap<AssetEntry> files_;
  std::span<const CspHash> global_;
  PhfMap<PageHashes> pages_;
  std::string_view image_;
};

// The embedded interface of this program, defined by the code that
// kestrun_embed_assets() generates (one table per executable).
const AssetTable& embedded_assets();

// The Content-Security-Policy header for a page: the configured policy with
// the script hashes added to "script-src" and the style hashes to
// "style-src" (after what the policy already lists there).
std::string csp_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

// Mime type by file extension, for the files an interface build contains.
std::string_view mime_type_for(std::string_view path);

}  // namespace kestrun::shell
