/*
 * Follows a folder of built interface files through packing, lookup, fallback and release, and
 * checks the pieces around it: SipHash against known digests, script hashes joined into a content
 * security policy, and MIME types by extension. Most of the packing tests call pack_dist, take the
 * AssetTable from its result and compare the table's answers with the files on disk, so the folder
 * itself is the reference. One test instead maps a hand-made file and asks the kernel which pages
 * are still mapped after release().
 */
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/bridge/asset_pack.hpp"
#include "shell/bridge/assets.hpp"
#include "shell/bridge/siphash.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun::shell;
using kestrun_test::read_file;
namespace fs = std::filesystem;

namespace {

// Byte i has the value i, so range_bytes(15) is 00 to 0e. The zero byte at the front is part of
// the message, which is why this returns a std::string with its length and not a C string.
std::string range_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char(i);
  return s;
}
constexpr uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

fs::path fixture_dist() {
  return fs::path(kestrun_test::test_source_dir()) / "tests/fixtures/dist";
}

// Every folder the table is checked against: our fixture, and the real
// interface build when it exists.
std::vector<fs::path> dists() {
  std::vector<fs::path> out{fixture_dist()};
  fs::path real = fs::path(kestrun_test::test_source_dir()) / "dist";
  // The error_code overload turns a missing build folder into a plain false where the other
  // overload could throw, so the tests also run before the interface was ever built.
  std::error_code ec;
  if (fs::is_regular_file(real / "index.html", ec)) out.push_back(real);
  return out;
}

}  // namespace

// The extra parentheses around each siphash64 call keep the comma in <2, 4> from splitting the
// macro's arguments.
TEST(SipHash, ReferenceVectors24) {
  // From the SipHash reference implementation (key 00..0f, message 00..n-1).
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, "")), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(1))), 0x74f839c593dc67fdULL);
  // SipHash reads eight bytes at a time: 15 bytes are one full block and a tail of 7, and 63 bytes
  // are seven blocks and a tail of 7. The empty message and the single byte have no full block at
  // all.
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(15))), 0xa129ca6149be45e5ULL);
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(63))), 0x958a324ceb064572ULL);
  // 128-bit form: digest bytes a3817f04ba25a8e6 6df67214c7550293 for "".
  SipHash128 h = siphash128<2, 4>(kK0, kK1, "");
  // Each word is eight digest bytes read little-endian: a3 81 7f 04 ba 25 a8 e6 becomes
  // 0xe6a825ba047f81a3.
  EXPECT_EQ(h.h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h.h2, 0x930255c71472f66dULL);
}

TEST(SipHash, OneThreeDiffersOnlyInRounds) {
  // SipHash-1-3 shares the code above; make sure the round counts matter and
  // the 128-bit words are independent.
  SipHash128 a = siphash13_128(0, 42, "/index.html");
  SipHash128 b = siphash128<2, 4>(0, 42, "/index.html");
  EXPECT_NE(a.h1, b.h1);
  EXPECT_NE(a.h1, a.h2);
  // The same key and message must give the same digest again, since a stored table is only usable
  // if later lookups hash alike.
  EXPECT_EQ(a.h1, siphash13_128(0, 42, "/index.html").h1);
}

TEST(AssetPack, EveryFileFoundAndNearMissesAbsent) {
  for (const fs::path& dist : dists()) {
    SCOPED_TRACE(dist.string());
    auto packed = pack_dist(dist, 5);
    ASSERT_TRUE(packed) << packed.error();
    AssetTable table = packed->table();
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      // Folders are walked but not counted; the table is expected to hold regular files only.
      if (!e.is_regular_file()) continue;
      ++count;
      // Keys are paths relative to the packed folder with forward slashes and a leading one, such
      // as "/docs/index.html".
      std::string path = "/" + fs::relative(e.path(), dist).generic_string();
      auto got = table.find(path);
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(*got, read_file(e.path())) << path;
      EXPECT_EQ(table.find(path), got) << "decoding twice gives the same bytes";
      std::string changed = path;
      // Flipping the lowest bit of the last letter gives a near miss of the same length:
      // "/index.html" becomes "/index.htmm". A perfect hash sends unknown keys to some slot too,
      // so find() has to compare the key and not trust the slot.
      changed.back() ^= 1;
      EXPECT_FALSE(table.find(changed)) << changed;
      std::string upper = path;
      // toupper is undefined for negative values, hence the cast to unsigned char.
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // A path without lower-case letters is its own upper-case form and would rightly be found.
      if (upper != path) {
        EXPECT_FALSE(table.find(upper)) << upper;
      }
    }
    EXPECT_EQ(table.list().size(), count);
    // One pair for each started group of five files: 11 files give (11 + 4) / 5 = 3.
    EXPECT_EQ(packed->files_layout.pairs.size(), (count + 4) / 5);
  }
}

TEST(AssetPack, ScriptHashesMatchEveryScript) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dist())) {
    // Hashes are expected for these two extensions only, over the file's plain bytes and not the
    // compressed ones.
    std::string ext = e.path().extension().string();
    if (ext == ".js" || ext == ".mjs") expected.push_back(csp_sha256(read_file(e.path())));
  }
  // Directory order is unspecified, so the expected list is sorted; script_hashes has to come
  // sorted as well. Nothing is deduplicated, so two scripts with equal bytes would count twice.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(packed->script_hashes, expected);
  // 53 characters: two quotes, the 7 of "sha256-", and 44 of base64 for a 32-byte digest.
  for (const auto& h : packed->script_hashes) EXPECT_EQ(h.size(), 53u) << h;
  // A known digest: SHA-256 of "abc".
  EXPECT_EQ(csp_sha256("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  AssetTable table = packed->table();
  // A page gets the hash of every script in the folder, not just of those it loads.
  auto hashes = table.page_hashes("/notify.html");
  ASSERT_EQ(hashes.size(), expected.size());
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].text, expected[i]);
}

TEST(AssetPack, FallbacksForMissingPaths) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  AssetTable table = packed->table();
  // The rows cover an exact path, a path that needs ".html" added, a folder that stands for its
  // index.html with or without the final slash, and the root page for whatever else is asked, even
  // a missing script or an empty request.
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/notify.html", "/notify.html"},
      {"/settings", "/settings.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"/conversa/42", "/index.html"},
      {"/assets/nope.js", "/index.html"},
      {"", "/index.html"},
  };
  for (const auto& c : cases) {
    const AssetEntry* e = table.resolve(c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.served) << c.request;
  }
}

TEST(AssetPack, GeneratedSourceCarriesTheTable) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  // Only the text is searched, the generated source is not compiled here. The path is looked for
  // with its quotes, as a string literal.
  std::string src = generate_cpp(*packed);
  EXPECT_NE(src.find("const AssetTable& embedded_assets()"), std::string::npos);
  EXPECT_NE(src.find("\"/assets/app-Kf1x7uRe.js\""), std::string::npos);
  EXPECT_NE(src.find(packed->script_hashes.front()), std::string::npos);
}

TEST(AssetPack, EmptyAndMissingFolders) {
  fs::path empty = fs::temp_directory_path() / ("kestrun-empty-dist-" + std::to_string(getpid()));
  fs::create_directories(empty);
  auto packed = pack_dist(empty, 1);
  // An empty folder is a valid pack with no entries. Even "/" then resolves to null, because the
  // last fallback, /index.html, has to exist in the table itself; callers of resolve() must expect
  // that.
  ASSERT_TRUE(packed);
  EXPECT_FALSE(packed->table().find("/index.html"));
  EXPECT_EQ(packed->table().resolve("/"), nullptr);
  fs::remove_all(empty);
  EXPECT_FALSE(pack_dist(empty, 1));
}

TEST(Csp, HashesJoinTheirDirectives) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  // The style hash stands between the two script hashes on purpose: each hash goes to the end of
  // its own directive, keeping its order among those of the same kind, and the other directives
  // stay as they were.
  const CspHash hashes[] = {{CspHashKind::Script, "'sha256-A'"},
                            {CspHashKind::Style, "'sha256-S'"},
                            {CspHashKind::Script, "'sha256-B'"}};
  EXPECT_EQ(csp_with_hashes(policy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' "
            "'unsafe-inline' 'sha256-S'; object-src 'none'");
  // Without hashes the policy comes back character for character.
  EXPECT_EQ(csp_with_hashes(policy, {}), policy);
}

TEST(Csp, ConfiguredPolicyWithEveryScriptHash) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' "
      "data:; media-src 'self' blob:; img-src 'self' asset: http://asset.localhost data: blob:; "
      "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; worker-src "
      "'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
      "frame-ancestors 'none'";
  // The literal is pieced together from several lines, so its length is pinned to catch a lost or
  // doubled space.
  ASSERT_EQ(policy.size(), 369u);
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  AssetTable table = packed->table();
  std::string joined;
  for (const auto& h : packed->script_hashes) joined += " " + h;
  std::string expected = policy;
  // 17 is the length of "script-src 'self'". Each hash in `joined` brings its own leading space,
  // so the text fits directly behind it.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self'" + joined);
  EXPECT_EQ(csp_with_hashes(policy, table.page_hashes("/index.html")), expected);
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/a.mjs"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/f.woff2"), "font/woff2");
  // The dot belongs to a folder name and must not be taken for the start of an extension.
  EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
}

namespace {

std::string brotli_of(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
  // `size` goes in as the room available and comes back as the bytes written; the resize below
  // cuts off the rest.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Whether the page holding `p` is mapped into this process right now.
bool page_present(const void* p) {
  static const long page = sysconf(_SC_PAGESIZE);
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  // pagemap holds one 64-bit entry per virtual page, in address order. With 4096-byte pages,
  // address 0x7000 is page 7 and its entry starts at byte 56.
  off_t at = off_t(reinterpret_cast<uintptr_t>(p) / uintptr_t(page) * sizeof entry);
  bool read_all = fd >= 0 && pread(fd, &entry, sizeof entry, at) == ssize_t(sizeof entry);
  if (fd >= 0) close(fd);
  // A failed read would leave `entry` at zero and look like a page that was let go, so it has to
  // fail the test.
  EXPECT_TRUE(read_all);
  // Bit 63 says that the page is present for this process. The kernel may still hold the file's
  // data in its own cache when it is clear.
  return (entry >> 63) & 1;
}

}  // namespace

// The table generated into the program points into its read-only image; its
// pages are let go once a file was served and read back from the file when
// needed.
TEST(AssetTable, ReleasedEntryComesBackFromTheProgramFile) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Text that does not compress, so that the entry spans several pages.
  std::mt19937 random(7);
  std::string big_text;
  for (size_t i = 0; i < 6 * page; ++i) big_text += char(random() % 256);
  const std::string big = brotli_of(big_text);
  const std::string small = brotli_of("body { color: red }");
  // With more than four pages of data there are whole pages inside the image, whatever its
  // unaligned start and end take away.
  ASSERT_GT(big.size(), 4 * page);
  // The image starts inside the file's first page, after bytes that are not
  // the image's, and the small entry follows the big one.
  const size_t image_offset = 100;
  std::string file(image_offset, 'x');
  file += big + small;
  kestrun_test::TempDir dir;
  fs::path path = dir / "program";
  { std::ofstream(path, std::ios::binary) << file; }
  // The stream above was closed at the end of its block, so the whole file is written before it is
  // mapped.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, file.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const char* base = static_cast<const char*>(mapped);
  const std::string_view image(base + image_offset, big.size() + small.size());
  const AssetEntry big_entry{"/assets/big.js", image.substr(0, big.size())};
  const AssetEntry small_entry{"/assets/small.css", image.substr(big.size())};
  AssetTable table({}, {}, {}, image);

  // Decoding reads every page of the image, so the pages are in memory before release() is asked
  // to drop them.
  ASSERT_EQ(brotli_decode(big_entry.stored), big_text);
  ASSERT_EQ(brotli_decode(small_entry.stored), "body { color: red }");
  // Every whole page of the image; not the first, which also holds bytes
  // that are not the image's.
  const char* first_whole = base + page;
  // Rounded down to a page boundary: with 4096-byte pages and an image of 25000 bytes, (100 +
  // 25000) / 4096 is 6, so the range ends at 24576 and the partly filled last page is kept.
  const char* end = base + (image_offset + image.size()) / page * page;
  EXPECT_EQ(table.release(), size_t(end - first_whole));
  EXPECT_TRUE(page_present(base));
  for (const char* p = first_whole; p < end; p += page) EXPECT_FALSE(page_present(p));
  // Touching a dropped page makes the kernel read it from the file again. This works because the
  // mapping is backed by the file and was never written to.
  EXPECT_EQ(brotli_decode(big_entry.stored), big_text);
  EXPECT_EQ(brotli_decode(small_entry.stored), "body { color: red }");
  munmap(mapped, file.size());
}

// A table packed at run time points into the process's own memory: releasing
// would wipe it, so nothing is let go.
TEST(AssetTable, TableWithoutImageKeepsItsBytes) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  AssetTable table = packed->table();
  std::vector<std::optional<std::string>> before;
  // find() returns decoded copies, so `before` stays valid for comparison whatever release() does
  // to the stored bytes.
  for (const AssetEntry& e : table.list()) before.push_back(table.find(e.path));
  EXPECT_EQ(table.release(), 0u);
  for (size_t i = 0; i < table.list().size(); ++i)
    EXPECT_EQ(table.find(table.list()[i].path), before[i]) << table.list()[i].path;
}
