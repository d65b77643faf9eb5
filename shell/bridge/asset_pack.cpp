#include "shell/bridge/asset_pack.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kestrun::shell {

using kestrun::fail;
using kestrun::Result;

namespace {

constexpr uint32_t kEntriesPerPair = 5;

// One attempt of the CHD placement with a given hash key.
bool try_place(const std::vector<std::string>& keys, uint64_t key, PhfLayout& out) {
  const uint32_t n = uint32_t(keys.size());
  const uint32_t buckets_len = (n + kEntriesPerPair - 1) / kEntriesPerPair;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf_hash(key, k));

  struct Bucket {
    uint32_t idx;
    std::vector<uint32_t> keys;
  };
  std::vector<Bucket> buckets(buckets_len);
  for (uint32_t i = 0; i < buckets_len; ++i) buckets[i].idx = i;
  for (uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].keys.push_back(i);
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.keys.size() > b.keys.size(); });

  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> map(n, kFree);
  std::vector<uint64_t> try_map(n, 0);
  std::vector<Displacement> pairs(buckets_len, Displacement{0, 0});
  std::vector<std::pair<uint32_t, uint32_t>> to_add;
  uint64_t generation = 0;

  for (const Bucket& bucket : buckets) {
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        to_add.clear();
        ++generation;
        bool ok = true;
        for (uint32_t k : bucket.keys) {
          uint32_t idx = (d2 + hashes[k].f1 * d1 + hashes[k].f2) % n;
          if (map[idx] != kFree || try_map[idx] == generation) {
            ok = false;
            break;
          }
          try_map[idx] = generation;
          to_add.emplace_back(idx, k);
        }
        if (!ok) continue;
        pairs[bucket.idx] = {d1, d2};
        for (auto [idx, k] : to_add) map[idx] = k;
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.key = key;
  out.pairs = std::move(pairs);
  out.slots = std::move(map);
  return true;
}

std::string brotli_encode(std::string_view data, int quality) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// A C++ string literal for arbitrary bytes, broken into lines.
void write_literal(std::ostringstream& os, std::string_view bytes) {
  static constexpr char kOct[] = "01234567";
  size_t col = 0;
  os << '"';
  for (unsigned char c : bytes) {
    if (col >= 100) {
      os << "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      os << char(c);
      col += 1;
    } else {
      // Always three octal digits, so a following digit never extends it.
      os << '\\' << kOct[(c >> 6) & 7] << kOct[(c >> 3) & 7] << kOct[c & 7];
      col += 4;
    }
  }
  os << '"';
}

std::string cpp_literal(std::string_view s) {
  std::ostringstream os;
  write_literal(os, s);
  return os.str();
}

}  // namespace

Result<PhfLayout> build_phf(const std::vector<std::string>& keys) {
  PhfLayout layout;
  if (keys.empty()) return layout;
  std::mt19937_64 rng(0x6b657374'72756e31ULL);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (try_place(keys, rng(), layout)) return layout;
  }
  return fail("no perfect hash placement found for " + std::to_string(keys.size()) + " paths");
}

std::string csp_sha256(std::string_view contents) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(contents.data()),
                     contents.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

Result<PackedDist> pack_dist(const std::filesystem::path& dist, int quality, unsigned threads) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail("not a folder: " + dist.string());

  PackedDist packed;
  std::vector<PackedFile> files;
  std::vector<fs::path> sources;
  packed.inputs.push_back(dist.string());
  fs::recursive_directory_iterator it(dist, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return fail("cannot read " + dist.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read " + dist.string() + ": " + ec.message());
    if (it->is_directory(ec)) {
      packed.inputs.push_back(it->path().string());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), dist, ec).generic_string();
    if (ec) return fail("cannot name " + it->path().string() + ": " + ec.message());
    files.push_back({"/" + rel, {}});
    sources.push_back(it->path());
    packed.inputs.push_back(it->path().string());
  }
  if (sodium_init() < 0) return fail("libsodium failed to start");

  // Compress in parallel: quality 11 is slow and an interface has hundreds of files.
  std::vector<std::string> hashes(files.size());
  std::vector<std::string> errors(files.size());
  std::atomic<size_t> next{0};
  unsigned n_threads = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  auto worker = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      std::ifstream in(sources[i], std::ios::binary);
      std::string contents((std::istreambuf_iterator<char>(in)), {});
      if (!in.good() && !in.eof()) {
        errors[i] = "cannot read " + sources[i].string();
        continue;
      }
      files[i].stored = brotli_encode(contents, quality);
      if (files[i].stored.empty()) errors[i] = "cannot compress " + sources[i].string();
      if (is_script(files[i].path)) hashes[i] = csp_sha256(contents);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::min<size_t>(n_threads, files.size()); ++t)
    pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  for (const auto& e : errors)
    if (!e.empty()) return fail(e);

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  auto layout = build_phf(paths);
  if (!layout) return fail(layout.error());
  packed.files_layout = std::move(*layout);
  for (uint32_t slot : packed.files_layout.slots) packed.files.push_back(std::move(files[slot]));

  for (auto& h : hashes)
    if (!h.empty()) packed.script_hashes.push_back(std::move(h));
  std::sort(packed.script_hashes.begin(), packed.script_hashes.end());
  packed.script_hashes.erase(std::unique(packed.script_hashes.begin(), packed.script_hashes.end()),
                             packed.script_hashes.end());

  // The pages load only external scripts and styles, so their own lists stay empty.
  std::vector<std::string> pages;
  for (const auto& p : paths)
    if (p.ends_with(".html")) pages.push_back(p);
  auto page_layout = build_phf(pages);
  if (!page_layout) return fail(page_layout.error());
  packed.pages_layout = std::move(*page_layout);
  for (uint32_t slot : packed.pages_layout.slots) packed.pages.push_back(pages[slot]);
  return packed;
}

AssetTable PackedDist::table() const {
  entry_views_.clear();
  for (const auto& f : files) entry_views_.push_back({f.path, f.stored});
  hash_views_.clear();
  for (const auto& h : script_hashes) hash_views_.push_back({CspHashKind::Script, h});
  page_views_.clear();
  for (const auto& p : pages) page_views_.push_back({p, {}});
  return AssetTable({files_layout.key, files_layout.pairs, entry_views_}, hash_views_,
                    {pages_layout.key, pages_layout.pairs, page_views_});
}

std::string generate_cpp(const PackedDist& p) {
  std::ostringstream os;
  os << "// Generated by the asset packer from the built web interface. Do not edit.\n"
        "#include \"shell/bridge/assets.hpp\"\n\n"
        "namespace {\n"
        "using namespace kestrun::shell;\n\n";
  os << "constexpr char kBlob[] =\n";
  size_t total = 0;
  for (const auto& f : p.files) {
    write_literal(os, f.stored);
    os << '\n';
    total += f.stored.size();
  }
  if (p.files.empty()) os << "\"\"";
  os << ";\n\n";

  auto pairs = [&os](const char* name, const std::vector<Displacement>& v) {
    os << "constexpr Displacement " << name << "[] = {";
    for (const auto& d : v) os << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    if (v.empty()) os << "{0u, 0u}";
    os << "};\n";
  };
  pairs("kFilePairs", p.files_layout.pairs);
  os << "constexpr AssetEntry kFiles[] = {\n";
  size_t offset = 0;
  for (const auto& f : p.files) {
    os << "    {" << cpp_literal(f.path) << ", {kBlob + " << offset << ", " << f.stored.size()
       << "}},\n";
    offset += f.stored.size();
  }
  if (p.files.empty()) os << "    {\"\", {}},\n";
  os << "};\n";
  os << "constexpr CspHash kScriptHashes[] = {\n";
  for (const auto& h : p.script_hashes)
    os << "    {CspHashKind::Script, " << cpp_literal(h) << "},\n";
  if (p.script_hashes.empty()) os << "    {CspHashKind::Script, \"\"},\n";
  os << "};\n";
  pairs("kPagePairs", p.pages_layout.pairs);
  os << "constexpr PageHashes kPages[] = {\n";
  for (const auto& page : p.pages) os << "    {" << cpp_literal(page) << ", {}},\n";
  if (p.pages.empty()) os << "    {\"\", {}},\n";
  os << "};\n\n"
        "}  // namespace\n\n"
        "namespace kestrun::shell {\n"
        "const AssetTable& embedded_assets() {\n"
        "  static const AssetTable table(\n";
  os << "      PhfMap<AssetEntry>{" << p.files_layout.key << "ull, "
     << (p.files.empty() ? "{}" : "kFilePairs") << ", " << (p.files.empty() ? "{}" : "kFiles")
     << "},\n";
  os << "      " << (p.script_hashes.empty() ? "std::span<const CspHash>{}" : "kScriptHashes")
     << ",\n";
  os << "      PhfMap<PageHashes>{" << p.pages_layout.key << "ull, "
     << (p.pages.empty() ? "{}" : "kPagePairs") << ", " << (p.pages.empty() ? "{}" : "kPages")
     << "},\n"
        "      std::string_view(kBlob, sizeof kBlob - 1));\n"
        "  return table;\n"
        "}\n"
        "}  // namespace kestrun::shell\n";
  (void)total;
  return os.str();
}

}  // namespace kestrun::shell
