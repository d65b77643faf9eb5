/*
 * Tests how the shell packs a folder of interface files and serves them from memory. pack_dist
 * reads a folder into a pack; the pack's table() then answers exact lookups, fallback lookups for
 * page requests, and the script hashes for a page. csp_with_hashes puts such hashes into a content
 * security policy, and generate_cpp writes the pack out as C++ source. The hash function is
 * checked first, against published vectors. Most pack tests use the fixture folder and compare the
 * table with the files read straight from disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/core/asset_pack.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/siphash.hpp"
#include "unit/support/test_dirs.hpp"

using namespace kestrun_shell;
namespace fs = std::filesystem;

namespace {

// Gives the bytes 0, 1, 2 and so on up to n-1. The result can hold a zero byte, as range_bytes(1)
// does, so its length must travel with it; a C string would end early.
std::string range_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char(i);
  return s;
}
constexpr uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Binary mode keeps the bytes as they are on disk, which the comparison with packed content needs.
// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path fixture_dist() {
  return fs::path(kestrun_test::test_source_dir()) / "tests/fixtures/dist";
}

// Every folder the table is checked against: our fixture, and the real
// interface build when it exists.
std::vector<fs::path> dists() {
  std::vector<fs::path> out{fixture_dist()};
  fs::path real = fs::path(kestrun_test::test_source_dir()) / "dist";
  std::error_code ec;
  // The overload with an error code returns false for a missing build instead of throwing, so a
  // checkout without one still tests the fixture.
  if (fs::is_regular_file(real / "index.html", ec)) out.push_back(real);
  return out;
}

}  // namespace

TEST(SipHash, ReferenceVectors24) {
  // From the SipHash reference implementation (key 00..0f, message 00..n-1).
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, "")), 0x726fdb47dd0e0e31ULL);
  // The extra parentheses keep the comma in <2, 4> from splitting the macro's arguments. The
  // lengths reach different paths: 1 is a tail only, 15 is one 8-byte word and a 7-byte tail, 63
  // is seven words and a 7-byte tail.
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(1))), 0x74f839c593dc67fdULL);
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(15))), 0xa129ca6149be45e5ULL);
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, range_bytes(63))), 0x958a324ceb064572ULL);
  // 128-bit form: digest bytes a3817f04ba25a8e6 6df67214c7550293 for "".
  SipHash128 h = siphash128<2, 4>(kK0, kK1, "");
  // Each word is read from the digest bytes in little-endian order: a3 81 7f 04 ba 25 a8 e6
  // becomes e6a825ba047f81a3.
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
  // A second call with the same key and text has to agree, since a lookup must recompute the hash
  // used when packing.
  EXPECT_EQ(a.h1, siphash13_128(0, 42, "/index.html").h1);
}

TEST(AssetPack, EveryFileFoundAndNearMissesAbsent) {
  for (const fs::path& dist : dists()) {
    SCOPED_TRACE(dist.string());
    // The 5 is the number of files per bucket to aim for; the pair count at the end of the loop
    // depends on it.
    auto packed = pack_dist(dist, 5);
    ASSERT_TRUE(packed) << packed.error();
    AssetTable table = packed->table();
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file()) continue;
      ++count;
      // Table keys start with a slash and use forward slashes, relative to the packed folder.
      std::string path = "/" + fs::relative(e.path(), dist).generic_string();
      auto got = table.find(path);
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(*got, read_file(e.path())) << path;
      EXPECT_EQ(table.find(path), got) << "decoding twice gives the same bytes";
      std::string changed = path;
      // Flips the lowest bit of the last character, so "/index.html" becomes "/index.htmm". A
      // perfect hash sends even an unknown path to some slot, so find has to compare the path
      // itself.
      changed.back() ^= 1;
      EXPECT_FALSE(table.find(changed)) << changed;
      std::string upper = path;
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // A path without lowercase letters equals its uppercase form and would rightly be found, so
      // it is left out.
      if (upper != path) {
        EXPECT_FALSE(table.find(upper)) << upper;
      }
    }
    EXPECT_EQ(table.list().size(), count);
    // Rounds up: 10 files need 2 buckets and 11 need 3.
    EXPECT_EQ(packed->files_layout.pairs.size(), (count + 4) / 5);
  }
}

TEST(AssetPack, ScriptHashesMatchEveryScript) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dist())) {
    std::string ext = e.path().extension().string();
    if (ext == ".js" || ext == ".mjs") expected.push_back(csp_sha256(read_file(e.path())));
  }
  // Directory iteration has no fixed order, while the pack's hashes are expected sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(packed->script_hashes, expected);
  // 53 is two quotes, the 7 characters of "sha256-" and 44 characters of base64 for 32 bytes.
  for (const auto& h : packed->script_hashes) EXPECT_EQ(h.size(), 53u) << h;
  // A known digest: SHA-256 of "abc".
  EXPECT_EQ(csp_sha256("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  AssetTable table = packed->table();
  // A page gets the hashes of every packed script, not only of those it loads.
  auto hashes = table.page_hashes("/notify.html");
  ASSERT_EQ(hashes.size(), expected.size());
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].text, expected[i]);
}

TEST(AssetPack, FallbacksForMissingPaths) {
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  AssetTable table = packed->table();
  // Pairs a request with the entry it must reach: the exact path, then the path with ".html", then
  // an index.html inside that folder, and at last the root page. Even a missing script and an
  // empty request end at the root page.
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
  std::string src = generate_cpp(*packed);
  EXPECT_NE(src.find("const AssetTable& embedded_assets()"), std::string::npos);
  EXPECT_NE(src.find("\"/assets/app-Kf1x7uRe.js\""), std::string::npos);
  // front() needs at least one hash, which the fixture's script provides.
  EXPECT_NE(src.find(packed->script_hashes.front()), std::string::npos);
}

TEST(AssetPack, EmptyAndMissingFolders) {
  // The process id keeps test runs at the same time from sharing the folder.
  fs::path empty = fs::temp_directory_path() / ("kestrun-empty-dist-" + std::to_string(getpid()));
  fs::create_directories(empty);
  auto packed = pack_dist(empty, 1);
  ASSERT_TRUE(packed);
  EXPECT_FALSE(packed->table().find("/index.html"));
  // With nothing packed even the last fallback has no page, so resolve gives null. An empty folder
  // is still a valid pack, unlike the missing one below.
  EXPECT_EQ(packed->table().resolve("/"), nullptr);
  fs::remove_all(empty);
  EXPECT_FALSE(pack_dist(empty, 1));
}

TEST(Csp, HashesJoinTheirDirectives) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  // A style hash stands between two script hashes: each joins the end of its own directive, and
  // the script hashes keep their given order.
  const CspHash hashes[] = {{CspHashKind::Script, "'sha256-A'"},
                            {CspHashKind::Style, "'sha256-S'"},
                            {CspHashKind::Script, "'sha256-B'"}};
  EXPECT_EQ(csp_with_hashes(policy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' "
            "'unsafe-inline' 'sha256-S'; object-src 'none'");
  EXPECT_EQ(csp_with_hashes(policy, {}), policy);
}

TEST(Csp, ConfiguredPolicyWithEveryScriptHash) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' "
      "data:; media-src 'self' blob:; img-src 'self' asset: http://asset.localhost data: blob:; "
      "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; worker-src "
      "'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
      "frame-ancestors 'none'";
  // Pins the length of the joined literals, where a lost space at a seam would be hard to see.
  ASSERT_EQ(policy.size(), 369u);
  auto packed = pack_dist(fixture_dist(), 1);
  ASSERT_TRUE(packed);
  AssetTable table = packed->table();
  std::string joined;
  for (const auto& h : packed->script_hashes) joined += " " + h;
  std::string expected = policy;
  // 17 is the length of "script-src 'self'". The hashes follow it directly, and the rest of the
  // policy must stay the same.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self'" + joined);
  EXPECT_EQ(csp_with_hashes(policy, table.page_hashes("/index.html")), expected);
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/a.mjs"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/f.woff2"), "font/woff2");
  // The dot belongs to a folder name, so it must not be taken as the start of an extension.
  EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
}
