/*
 * Answers lookups of built-in interface files and builds the content security policy text that
 * goes with them. A path is hashed once, a displacement pair turns the hash into a slot, and the
 * entry found there holds a Brotli stream that is decoded afresh on each find. Resolving applies
 * the page fallbacks and returns the entry still compressed. Page hashes collected from the table
 * can be passed on to be merged into a policy string.
 */
#include "shell/bridge/assets.hpp"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "shell/bridge/siphash.hpp"

namespace kestrun::shell {

// Both the packer's placement and the lookup depend on this exact split of the 128-bit hash, so
// changing it invalidates tables already generated.
PhfHashes phf_hash(uint64_t key, std::string_view path) {
  SipHash128 h = siphash13_128(0, key, path);
  return {uint32_t(h.h1 >> 32), uint32_t(h.h1), uint32_t(h.h2)};
}

// Neither pairs nor n may be empty or zero, since both are divisors. With g = 7 and two pairs,
// pair 1 is used; if it is {2, 3}, f1 = 10, f2 = 4 and n = 6, the slot is (3 + 20 + 4) % 6 = 3. An
// unknown path gets a slot too, so the result alone proves no match.
uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> pairs, uint32_t n) {
  const Displacement& d = pairs[h.g % pairs.size()];
  uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32
  return mixed % n;
}

std::optional<std::string> brotli_decode(std::string_view stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // The floor of 64 keeps the size above zero, as doubling zero would never make room.
  out.resize(std::max<size_t>(stored.size(), 64));
  size_t avail_in = stored.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t used = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - used;
    // Recomputed on every pass because the resize below may move the buffer.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = out.size() - avail_out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends asking for more input and is refused, as are bytes left over after a
  // complete stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(used);
  return out;
}

std::optional<std::string> AssetTable::find(std::string_view path) const {
  const AssetEntry* e = files_.find(path);
  if (!e) return std::nullopt;
  return brotli_decode(e->stored);
}

size_t AssetTable::release() const {
  if (image_.empty()) return 0;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t image_begin = reinterpret_cast<uintptr_t>(image_.data());
  // Rounds inward so that only whole pages inside the image are dropped, never neighbouring data.
  // With 4096-byte pages, an image of 10000 bytes at address 10000 gives 12288 to 16384, one page.
  const uintptr_t begin = (image_begin + page - 1) / page * page;
  const uintptr_t end = (image_begin + image_.size()) / page * page;
  if (begin >= end) return 0;
  // The image is a read-only mapping of the program file: its pages come
  // back unchanged from the file on the next read.
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
}

std::vector<CspHash> AssetTable::page_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  if (const PageHashes* p = pages_.find(page)) out.assign(p->hashes.begin(), p->hashes.end());
  out.insert(out.end(), global_.begin(), global_.end());
  return out;
}

// For "/docs/" this tries "/docs/", "/docs/.html", "/docs/index.html" and then "/index.html"; the
// result is null only when that last one is absent too.
const AssetEntry* AssetTable::resolve(std::string_view path) const {
  if (const AssetEntry* e = files_.find(path)) return e;
  std::string p(path);
  if (const AssetEntry* e = files_.find(p + ".html")) return e;
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (const AssetEntry* e = files_.find(p + "/index.html")) return e;
  return files_.find("/index.html");
}

namespace {

// Blanks and tabs only, not every ASCII space (trim_ascii_space): the policy
// is the program's own one-line setting, whose directives are written with
// blanks, and a directive's name is cut at a blank below alike.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Hashes are added only to directives already present, and empty ones vanish: "script-src
// 'self';;" with one script hash H becomes "script-src 'self' H".
std::string csp_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim(policy.substr(pos, end - pos));
    pos = end + 1;
    if (directive.empty()) continue;
    if (!first) out += "; ";
    first = false;
    out += directive;
    std::string_view name = directive.substr(0, directive.find(' '));
    std::optional<CspHashKind> kind;
    if (name == "script-src") kind = CspHashKind::Script;
    if (name == "style-src") kind = CspHashKind::Style;
    if (!kind) continue;
    for (const CspHash& h : hashes) {
      if (h.kind != *kind) continue;
      out += ' ';
      out += h.text;
    }
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last segment keeps a dot in a folder name from counting: "/v1.2/readme" has
  // no extension and gets the default type.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const Ext& t : kTypes)
      if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace kestrun::shell
